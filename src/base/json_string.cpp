#include "base/json_string.hpp"

#include <cstdint>

#include "base/hex.hpp"
#include "base/utf8.hpp"

namespace planomat {
namespace {

// ASCII bytes written as they are; everything else needs a look.
struct PlainByteTable {
  bool plain[256] = {};  // a plain array: indexing stays cheap in unoptimised builds too
  constexpr PlainByteTable() {
    for (int c = 0x20; c < 0x80; ++c) plain[c] = true;
    for (unsigned char c : {'"', '\\', '<', '>', '&'}) plain[c] = false;
  }
};
constexpr PlainByteTable kPlainByteTable;
constexpr const bool* kPlainBytes = kPlainByteTable.plain;

void appendEscapedAscii(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default:
      break;
  }
  // The other controls and <, > and &.
  out += "\\u00";
  appendHexDigits(out, c, 2);
}

bool isLineOrParagraphSeparator(std::uint32_t codePoint) {
  return codePoint == 0x2028 || codePoint == 0x2029;
}

// The end of the run of bytes from `i` on that need no escaping; checks four at a time.
std::size_t plainRunEnd(std::string_view text, std::size_t i) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  while (i + 4 <= text.size() && (kPlainBytes[bytes[i]] & kPlainBytes[bytes[i + 1]] &
                                  kPlainBytes[bytes[i + 2]] & kPlainBytes[bytes[i + 3]])) {
    i += 4;
  }
  while (i < text.size() && kPlainBytes[bytes[i]]) ++i;
  return i;
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  std::size_t runStart = 0;  // bytes [runStart, i) go out unchanged in one append
  std::size_t i = 0;
  while (true) {
    i = plainRunEnd(text, i);
    if (i == text.size()) break;
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      auto [codePoint, length] = utf8::decode(text.substr(i));
      if (length != 0 && !isLineOrParagraphSeparator(codePoint)) {
        i += length;
        continue;
      }
      out.append(text.data() + runStart, i - runStart);
      if (length == 0) {
        out += "\\ufffd";
        ++i;
      } else {
        out += codePoint == 0x2028 ? "\\u2028" : "\\u2029";
        i += length;
      }
    } else {
      out.append(text.data() + runStart, i - runStart);
      appendEscapedAscii(out, c);
      ++i;
    }
    runStart = i;
  }
  out.append(text.data() + runStart, i - runStart);
  out += '"';
}

}  // namespace planomat
