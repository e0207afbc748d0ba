#include "base/json_string.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "base/utf8.hpp"

namespace planomat {
namespace {

// The longest form one input byte can take: \u00xx or \ufffd.
constexpr std::size_t kLongestEscape = 6;
// Input bytes escaped per step straight into the output's free space, sized for the worst case.
constexpr std::size_t kBlockSize = 4096;
// Room past the worst case for the fixed-size stores of the inner loop.
constexpr std::size_t kSlack = 16;

struct Escape {
  char text[8];              // padded: copied with one fixed-size store
  unsigned char length = 0;  // 0: the byte goes out as it is (or needs a UTF-8 look)
};

// The escape of each ASCII byte that has one; bytes from 0x80 on are looked at as UTF-8.
struct EscapeTable {
  Escape ascii[128] = {};  // a plain array: indexing stays cheap in unoptimised builds too
  constexpr EscapeTable() {
    constexpr char kDigits[] = "0123456789abcdef";
    for (int c = 0; c < 0x20; ++c) setUnicode(c, kDigits);
    setUnicode('<', kDigits);
    setUnicode('>', kDigits);
    setUnicode('&', kDigits);
    setShort('"', '"');
    setShort('\\', '\\');
    setShort('\b', 'b');
    setShort('\f', 'f');
    setShort('\n', 'n');
    setShort('\r', 'r');
    setShort('\t', 't');
  }
  constexpr void setUnicode(int c, const char* digits) {
    ascii[c] = Escape{{'\\', 'u', '0', '0', digits[c >> 4], digits[c & 0xf]}, 6};
  }
  constexpr void setShort(int c, char letter) { ascii[c] = Escape{{'\\', letter}, 2}; }
};
constexpr EscapeTable kEscapes;

bool isPlain(unsigned char c) { return c < 0x80 && kEscapes.ascii[c].length == 0; }

// Sixteen bytes as one value: g++ and clang turn the element-wise operations below into a few
// vector instructions on every target they build for.
using Bytes16 = unsigned char __attribute__((vector_size(16)));
constexpr std::size_t kWide = sizeof(Bytes16);

// How many of the sixteen bytes at `in` lead without needing a look: controls, bytes from 0x80
// on and " \ < > & need one.
std::size_t plainPrefix(const unsigned char* in) {
  Bytes16 v;
  std::memcpy(&v, in, kWide);
  auto special =
      (v < 0x20) | (v >= 0x80) | (v == '"') | (v == '\\') | (v == '<') | (v == '>') | (v == '&');
  std::uint64_t halves[2];
  std::memcpy(halves, &special, sizeof halves);
  if constexpr (std::endian::native == std::endian::little) {
    if (halves[0] != 0) return static_cast<std::size_t>(std::countr_zero(halves[0])) / 8;
    if (halves[1] != 0) return 8 + static_cast<std::size_t>(std::countr_zero(halves[1])) / 8;
    return kWide;
  } else {
    std::size_t n = 0;
    while (n < kWide && isPlain(in[n])) ++n;
    return n;
  }
}

// Writes the form of the non-ASCII sequence at `i` and returns the bytes it took. `out` has
// eight bytes of room beyond the form, so it goes out in one fixed-size store.
std::size_t putNonAscii(std::string_view text, std::size_t i, char*& out) {
  auto [codePoint, length] = utf8::decode(text.substr(i));
  if (length == 0) {
    std::memcpy(out, "\\ufffd\0", 8);
    out += 6;
    return 1;
  }
  if (codePoint == 0x2028 || codePoint == 0x2029) {
    std::memcpy(out, codePoint == 0x2028 ? "\\u2028\0" : "\\u2029\0", 8);
    out += 6;
  } else if (i + 4 <= text.size()) {
    std::memcpy(out, text.data() + i, 4);
    out += length;
  } else {
    std::memcpy(out, text.data() + i, length);
    out += length;
  }
  return length;
}

// Escapes the bytes from `i` up to `end` into `out`, which has room for the worst case plus
// sixteen bytes; a UTF-8 sequence that begins before `end` is finished. Sixteen bytes are
// copied at a time, whatever they hold, and `out` moves on by the part that was plain.
std::size_t escapeBlock(std::string_view text, std::size_t i, std::size_t end, char*& out) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  while (i < end) {
    if (i + kWide <= text.size()) {
      std::memcpy(out, bytes + i, kWide);
      std::size_t plain = std::min(plainPrefix(bytes + i), end - i);
      out += plain;
      i += plain;
      if (plain == kWide || i >= end) continue;
    } else if (isPlain(bytes[i])) {
      *out++ = static_cast<char>(bytes[i++]);
      continue;
    }
    if (bytes[i] < 0x80) {
      const Escape& escape = kEscapes.ascii[bytes[i]];
      std::memcpy(out, escape.text, sizeof escape.text);
      out += escape.length;
      ++i;
    } else {
      i += putNonAscii(text, i, out);
    }
  }
  return i;
}

}  // namespace

void appendJsonStringContent(std::string& out, std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t end = std::min(text.size(), i + kBlockSize);
    std::size_t used = out.size();
    // A sequence begun before `end` may run three bytes past it.
    std::size_t room = (end - i + 3) * kLongestEscape + kSlack;
    out.resize_and_overwrite(used + room, [&](char* data, std::size_t) {
      char* next = data + used;
      i = escapeBlock(text, i, end, next);
      return static_cast<std::size_t>(next - data);
    });
  }
}

void appendJsonString(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  appendJsonStringContent(out, text);
  out += '"';
}

}  // namespace planomat
