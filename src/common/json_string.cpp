/*
 * Builds a quoted JSON string by copying runs of plain bytes in one append and breaking off only
 * where an escape is due. A table lookup settles the plain ASCII bytes; bytes from 0x80 on are
 * decoded as UTF-8. Valid sequences join the pending run, except the two separators that get an
 * escape.
 */
#include "common/json_string.hpp"

#include <array>

#include "common/utf8.hpp"

namespace planomat {
namespace {

// ASCII bytes written as they are; everything else needs a look.
constexpr std::array<bool, 256> kPlainBytes = [] {
  std::array<bool, 256> plain{};
  // DEL (0x7f) counts as plain; bytes from 0x80 on stay false and so reach the decoder.
  for (int c = 0x20; c < 0x80; ++c) plain[c] = true;
  plain['"'] = plain['\\'] = plain['<'] = plain['>'] = plain['&'] = false;
  return plain;
}();

constexpr char kHexDigits[] = "0123456789abcdef";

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
  char escape[] = {'\\', 'u', '0', '0', kHexDigits[c >> 4], kHexDigits[c & 0xf]};
  out.append(escape, sizeof escape);
}

bool isLineOrParagraphSeparator(std::uint32_t codePoint) {
  return codePoint == 0x2028 || codePoint == 0x2029;
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  std::size_t runStart = 0;  // bytes [runStart, i) go out unchanged in one append
  std::size_t i = 0;
  auto flushRun = [&] { out.append(text.data() + runStart, i - runStart); };
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    if (kPlainBytes[c]) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      flushRun();
      appendEscapedAscii(out, c);
      runStart = ++i;
      continue;
    }
    auto [codePoint, length] = utf8::decode(text.substr(i));
    if (length != 0 && !isLineOrParagraphSeparator(codePoint)) {
      // runStart stays put, so the sequence goes out with the run around it.
      i += length;
      continue;
    }
    flushRun();
    if (length == 0) {
      out += "\\ufffd";
      ++i;
    } else {
      out += codePoint == 0x2028 ? "\\u2028" : "\\u2029";
      i += length;
    }
    runStart = i;
  }
  flushRun();
  out += '"';
}

}  // namespace planomat
