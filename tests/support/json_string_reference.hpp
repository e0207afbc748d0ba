#pragma once

// The JSON string form written plainly, byte by byte, to hold the fast encoder to: the tests
// and the fuzz target compare the two.

#include <string>
#include <string_view>

#include "base/utf8.hpp"

namespace planomat::testing {

inline std::string referenceJsonString(std::string_view text) {
  constexpr char kDigits[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      auto [codePoint, length] = utf8::decode(text.substr(i));
      if (length == 0) {
        out += "\\ufffd";
        ++i;
      } else {
        out += codePoint == 0x2028   ? "\\u2028"
               : codePoint == 0x2029 ? "\\u2029"
                                     : std::string(text.substr(i, length));
        i += length;
      }
      continue;
    }
    ++i;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == '<' || c == '>' || c == '&') {
          out += "\\u00";
          out += kDigits[c >> 4];
          out += kDigits[c & 0xf];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

inline bool isContinuationByte(char byte) {
  return (static_cast<unsigned char>(byte) & 0xc0) == 0x80;
}

// Where a piece of a string written in pieces may end: before a byte that continues no
// sequence, or three bytes into a run of continuation bytes, which belong to no sequence then.
inline bool mayCutAt(std::string_view text, std::size_t at) {
  if (at == 0 || at >= text.size() || !isContinuationByte(text[at])) return true;
  return at >= 3 && isContinuationByte(text[at - 1]) && isContinuationByte(text[at - 2]) &&
         isContinuationByte(text[at - 3]);
}

}  // namespace planomat::testing
