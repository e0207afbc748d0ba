#pragma once

#include <cstdint>
#include <string>

namespace planomat {

// Appends the low `digits` hex digits of `value`, lower case, leading zeros kept: the form of
// the \xXX, \uXXXX and \UXXXXXXXX escapes.
inline void appendHexDigits(std::string& out, std::uint32_t value, int digits) {
  constexpr char kDigits[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kDigits[(value >> shift) & 0xf];
}

}  // namespace planomat
