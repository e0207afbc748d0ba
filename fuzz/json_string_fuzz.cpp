// The JSON string form must be valid UTF-8 and valid JSON for any bytes, must hide the
// characters that matter inside HTML and scripts, and must give back valid UTF-8 input exactly.
// Its fast encoder must give the bytes of the plain one, whole and in pieces.

#include <algorithm>
#include <boost/json.hpp>
#include <cstdint>
#include <string>

#include "base/json_string.hpp"
#include "fuzz_check.hpp"
#include "support/json_string_reference.hpp"

using planomat::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string out = "[";
  planomat::appendJsonString(out, input);
  out += "]";
  check(planomat::fuzz::isValidUtf8(out), "output is valid UTF-8");
  for (char c : out) {
    check(static_cast<unsigned char>(c) >= 0x20, "no raw control character");
    check(c != '<' && c != '>' && c != '&', "no raw <, > or &");
  }
  check(out.find("\u2028") == std::string::npos && out.find("\u2029") == std::string::npos,
        "U+2028 and U+2029 escaped");

  boost::system::error_code error;
  boost::json::value parsed = boost::json::parse(out, error);
  check(!error, "output parses as JSON");
  check(parsed.is_array() && parsed.as_array().size() == 1 && parsed.as_array()[0].is_string(),
        "output is one JSON string");
  std::string_view decoded = parsed.as_array()[0].as_string();
  if (planomat::fuzz::isValidUtf8(input)) check(decoded == input, "valid UTF-8 comes back as is");

  std::string plain = planomat::testing::referenceJsonString(input);
  check(out == "[" + plain + "]", "the bytes of the plain form");
  // Cut where the status document may cut, in pieces of 1 to 4,336 bytes (beyond the encoder's
  // block of 4 KiB) as the first byte chooses.
  std::size_t pieceSize = size > 0 ? 1 + data[0] * 17u : 1;
  std::string pieces = "\"";
  for (std::size_t begin = 0; begin < size;) {
    std::size_t end = std::min(size, begin + pieceSize);
    while (!planomat::testing::mayCutAt(input, end)) ++end;
    planomat::appendJsonStringContent(pieces, input.substr(begin, end - begin));
    begin = end;
  }
  pieces += '"';
  check(pieces == plain, "pieces give the bytes of the whole");
  return 0;
}
