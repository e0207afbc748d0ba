// The multipart reader on its own with a fuzzer-chosen boundary, bound and pieces: no crash,
// the fields held within the bound, and, well inside the bound, the same fields however the
// body is cut into pieces.

#include <cstdint>
#include <optional>
#include <string>

#include "fuzz_check.hpp"
#include "http/multipart.hpp"

using planomat::fuzz::check;

namespace {

std::optional<planomat::FormFields> readAll(std::string_view boundary, std::size_t limit,
                                            std::string_view body, std::size_t pieceSize) {
  planomat::MultipartReader reader(boundary, limit);
  while (!body.empty()) {
    std::string_view piece = body.substr(0, pieceSize == 0 ? body.size() : pieceSize);
    body.remove_prefix(piece.size());
    if (!reader.feed(piece)) break;
  }
  return reader.finish();
}

std::size_t heldBytes(const planomat::FormFields& fields) {
  std::size_t held = 0;
  for (const auto& [name, value] : fields) held += name.size() + value.size();
  return held;
}

}  // namespace

// Input: a bound byte, a piece size byte, the boundary line, the body.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  planomat::fuzz::Bytes bytes(data, size);
  std::size_t limit = bytes.byte();
  std::size_t pieceSize = bytes.byte() % 64;
  std::string boundary(bytes.line());
  std::string body(bytes.rest());
  if (boundary.empty()) return 0;  // the form reader never starts one without a boundary

  if (auto bounded = readAll(boundary, limit, body, pieceSize)) {
    check(heldBytes(*bounded) <= limit, "the fields stay within the bound");
  }

  std::size_t roomy = 2 * body.size() + 64;
  auto whole = readAll(boundary, roomy, body, 0);
  check(readAll(boundary, roomy, body, pieceSize) == whole,
        "the fields do not depend on the pieces");
  check(readAll(boundary, roomy, body, 1) == whole, "byte by byte gives the same fields");
  return 0;
}
