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

}  // namespace planomat::utf8
