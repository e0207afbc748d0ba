// The JSON string form must be valid UTF-8 and valid JSON for any bytes, must hide the
// characters that matter inside HTML and scripts, and must give back valid UTF-8 input exactly.

#include <boost/json.hpp>
#include <cstdint>
#include <string>

#include "base/json_string.hpp"
#include "fuzz_check.hpp"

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
  return 0;
}
