// The HTTP request parser on any bytes, fed in fuzzer-chosen pieces through a small body window
// as the connection does: no crash, and the same request line, fields, body and outcome
// however the bytes are cut.

#include <boost/beast/http/error.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "http/http_parser.hpp"

using planomat::fuzz::check;

namespace {

struct Parsed {
  bool done = false;
  std::string method;
  std::string target;
  int version = 0;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;
  bool operator==(const Parsed&) const = default;
};

Parsed parse(std::string_view input, std::size_t pieceSize, std::size_t windowSize) {
  planomat::http::RequestParser parser(2048);
  parser.body_limit(boost::none);
  std::vector<char> window(windowSize);
  parser.setBodyWindow(window.data(), window.size());
  Parsed parsed;
  std::string buffer;
  bool failed = false;
  while (!failed && !parser.is_done()) {
    if (input.empty() && buffer.empty()) break;
    std::string_view piece = input.substr(0, pieceSize);
    input.remove_prefix(piece.size());
    buffer.append(piece);
    while (!parser.is_done()) {
      boost::beast::error_code error;
      std::size_t used = parser.is_header_done()
                             ? parser.put(boost::asio::buffer(buffer), error)
                             : parser.putHeader(boost::asio::buffer(buffer), error);
      check(used <= buffer.size(), "the parser uses no more than it was given");
      buffer.erase(0, used);
      parsed.body.append(window.data(), parser.bodyBytesInWindow());
      parser.setBodyWindow(window.data(), window.size());
      if (error == boost::beast::http::error::need_buffer) continue;
      if (error == boost::beast::http::error::need_more) break;
      if (error) {
        failed = true;
        break;
      }
      if (used == 0) break;
    }
    if (input.empty() && !parser.is_done()) {
      boost::beast::error_code error;
      parser.put_eof(error);
      break;
    }
  }
  parsed.done = parser.is_done();
  if (parser.is_header_done()) {
    parsed.method = parser.method();
    parsed.target = parser.target();
    parsed.version = parser.version();
    parsed.fields = parser.headers().fields();
  }
  if (!parsed.done) parsed.body.clear();  // a broken body is never handed on whole
  return parsed;
}

}  // namespace

// Input: a piece size byte, a body window size byte, the bytes from the client.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  planomat::fuzz::Bytes bytes(data, size);
  std::size_t pieceSize = 1 + bytes.byte() % 32;
  std::size_t windowSize = 1 + bytes.byte() % 16;
  std::string input(bytes.rest());
  Parsed whole = parse(input, input.size() + 1, 4096);
  Parsed pieces = parse(input, pieceSize, windowSize);
  check(pieces == whole, "the request does not depend on how its bytes arrive");
  return 0;
}
