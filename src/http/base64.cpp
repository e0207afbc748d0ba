/*
 * Decodes Base64 strictly, four characters at a time, and gives up with null at the first group
 * that does not fit.
 */
#include "http/base64.hpp"

#include <cstdint>

namespace planomat {
namespace {

// "=" also yields -1, so padding in a wrong place is rejected as an unknown character.
int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Decodes one group of four characters, the last of which may end in one or two "=".
bool decodeQuantum(std::string_view quantum, bool last, std::string& out) {
  std::size_t padding = 0;
  while (padding < 2 && quantum[3 - padding] == '=') ++padding;
  if (padding > 0 && !last) return false;
  std::uint32_t bits = 0;
  for (std::size_t i = 0; i < 4 - padding; ++i) {
    int value = sextet(quantum[i]);
    if (value < 0) return false;
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
  }
  // Lines a short group up with the full 24 bits: "TQ==" gives 19 and 16, so 1232, shifted by 12
  // to 0x4d0000, whose top byte is "M".
  bits <<= 6 * padding;
  out.push_back(static_cast<char>((bits >> 16) & 0xff));
  if (padding < 2) out.push_back(static_cast<char>((bits >> 8) & 0xff));
  if (padding < 1) out.push_back(static_cast<char>(bits & 0xff));
  return true;
}

}  // namespace

std::optional<std::string> decodeBase64(std::string_view text) {
  // Empty text passes and decodes to an empty string, not null.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string decoded;
  decoded.reserve(text.size() / 4 * 3);
  for (std::size_t at = 0; at < text.size(); at += 4) {
    if (!decodeQuantum(text.substr(at, 4), at + 4 == text.size(), decoded)) return std::nullopt;
  }
  return decoded;
}

}  // namespace planomat
