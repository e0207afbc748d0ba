#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace planomat::utf8 {

struct Decoded {
  std::uint32_t codePoint = 0;
  // Bytes of the valid sequence at the start; 0 when the first byte starts none.
  std::size_t length = 0;
};

// Decodes one UTF-8 sequence, rejecting overlong forms, surrogates and values above U+10FFFF,
// so that every byte outside a valid sequence can be reported on its own.
inline Decoded decode(std::string_view text) {
  if (text.empty()) return {};
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1};
  if (lead < 0xc2 || lead > 0xf4) return {};
  std::size_t length = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : 2;
  if (text.size() < length) return {};
  // The second byte's range excludes overlong forms, surrogates and values above U+10FFFF.
  unsigned char low = lead == 0xe0 ? 0xa0 : lead == 0xf0 ? 0x90 : 0x80;
  unsigned char high = lead == 0xed ? 0x9f : lead == 0xf4 ? 0x8f : 0xbf;
  if (byte(1) < low || byte(1) > high) return {};
  std::uint32_t codePoint = lead & (0x7fu >> length);
  codePoint = (codePoint << 6) | (byte(1) & 0x3fu);
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xbf) return {};
    codePoint = (codePoint << 6) | (byte(i) & 0x3fu);
  }
  return {codePoint, length};
}

// How many bytes at the end form the valid beginning of a sequence that is not complete yet:
// bytes that a later read may still complete, or that a cut at a byte limit split.
inline std::size_t unfinishedTail(std::string_view text) {
  for (std::size_t back = 1; back <= 3 && back <= text.size(); ++back) {
    auto lead = static_cast<unsigned char>(text[text.size() - back]);
    if ((lead & 0xc0) == 0x80) continue;
    std::size_t length = lead >= 0xc2 && lead <= 0xdf   ? 2
                         : lead >= 0xe0 && lead <= 0xef ? 3
                         : lead >= 0xf0 && lead <= 0xf4 ? 4
                                                        : 0;
    if (length <= back) return 0;
    if (back >= 2) {
      auto second = static_cast<unsigned char>(text[text.size() - back + 1]);
      unsigned char low = lead == 0xe0 ? 0xa0 : lead == 0xf0 ? 0x90 : 0x80;
      unsigned char high = lead == 0xed ? 0x9f : lead == 0xf4 ? 0x8f : 0xbf;
      if (second < low || second > high) return 0;
    }
    return back;
  }
  return 0;
}

// Whether every byte belongs to a valid sequence.
inline bool isValid(std::string_view text) {
  while (!text.empty()) {
    Decoded decoded = decode(text);
    if (decoded.length == 0) return false;
    text.remove_prefix(decoded.length);
  }
  return true;
}

}  // namespace planomat::utf8
