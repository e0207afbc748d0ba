#include "store/history_file_name.hpp"

#include <array>
#include <boost/uuid/name_generator_sha1.hpp>
#include <boost/uuid/uuid.hpp>

namespace planomat {
namespace {

constexpr std::string_view kSuffix = ".jsonl";
constexpr std::size_t kLongestEscaped = 120;
constexpr std::size_t kKeptOfLong = 100;
constexpr std::string_view kHexDigits = "0123456789ABCDEF";
constexpr std::string_view kLowerHexDigits = "0123456789abcdef";

bool standsAsItIs(unsigned char byte) {
  return (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') || byte == '-' || byte == '_';
}

void appendEscapedByte(std::string& out, unsigned char byte) {
  out += '%';
  out += kHexDigits[byte >> 4];
  out += kHexDigits[byte & 15];
}

// Device names are reserved with any extension and in any letter case; the escaped form holds
// only lower-case letters, so comparing with lower-case names suffices.
bool isWindowsDeviceName(std::string_view escaped) {
  constexpr std::array<std::string_view, 4> kDevices = {"con", "prn", "aux", "nul"};
  for (auto device : kDevices) {
    if (escaped == device) return true;
  }
  return escaped.size() == 4 && (escaped.starts_with("com") || escaped.starts_with("lpt")) &&
         escaped[3] >= '0' && escaped[3] <= '9';
}

std::string escapedName(std::string_view taskName) {
  std::string out;
  for (char c : taskName) {
    auto byte = static_cast<unsigned char>(c);
    if (standsAsItIs(byte)) {
      out += c;
    } else if (byte >= 'A' && byte <= 'Z') {
      out += '+';
      out += static_cast<char>(byte - 'A' + 'a');
    } else {
      appendEscapedByte(out, byte);
    }
  }
  if (isWindowsDeviceName(out)) {
    std::string first;
    appendEscapedByte(first, static_cast<unsigned char>(out.front()));
    out.replace(0, 1, first);
  }
  return out;
}

// Cut before an escape sequence, never inside one.
std::size_t cutBefore(std::string_view escaped, std::size_t limit) {
  std::size_t cut = limit;
  for (std::size_t back = 1; back <= 2 && cut >= back; ++back) {
    if (escaped[cut - back] == '%' || (back == 1 && escaped[cut - back] == '+')) {
      return cut - back;
    }
  }
  return cut;
}

std::string nameDigest(std::string_view taskName) {
  boost::uuids::name_generator_sha1 generate(boost::uuids::ns::url());
  boost::uuids::uuid id = generate(taskName.data(), taskName.size());
  std::string hex;
  for (auto byte : id) {
    hex += kLowerHexDigits[byte >> 4];
    hex += kLowerHexDigits[byte & 15];
  }
  return hex;
}

}  // namespace

std::string historyFileName(std::string_view taskName) {
  std::string escaped = escapedName(taskName);
  if (escaped.size() > kLongestEscaped) {
    escaped.resize(cutBefore(escaped, kKeptOfLong));
    escaped += '~';
    escaped += nameDigest(taskName);
  }
  return escaped + std::string(kSuffix);
}

}  // namespace planomat
