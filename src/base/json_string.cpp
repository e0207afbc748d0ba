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

// What each ASCII byte becomes: itself, or its escape; bytes from 0x80 on are looked at as
// UTF-8. Each form is padded to eight bytes, so that it goes out in one fixed-size store.
struct AsciiForms {
  // Plain arrays: indexing stays cheap in unoptimised builds too.
  char text[128][8] = {};
  unsigned char length[128] = {};
  constexpr AsciiForms() {
    constexpr char kDigits[] = "0123456789abcdef";
    for (int c = 0; c < 128; ++c) {
      text[c][0] = static_cast<char>(c);
      length[c] = 1;
    }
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
    const char form[] = {'\\', 'u', '0', '0', digits[c >> 4], digits[c & 0xf]};
    for (int n = 0; n < 6; ++n) text[c][n] = form[n];
    length[c] = 6;
  }
  constexpr void setShort(int c, char letter) {
    text[c][0] = '\\';
    text[c][1] = letter;
    length[c] = 2;
  }
};
constexpr AsciiForms kForms;

bool isPlain(unsigned char c) { return c < 0x80 && kForms.length[c] == 1; }

// Writes the form of an ASCII byte; `out` has room for eight bytes.
void putAscii(unsigned char byte, char*& out) {
  std::memcpy(out, kForms.text[byte], sizeof kForms.text[byte]);
  out += kForms.length[byte];
}

// Sixteen bytes as one value: g++ and clang turn the element-wise operations below into a few
// vector instructions on every target they build for.
using Bytes16 = unsigned char __attribute__((vector_size(16)));
constexpr std::size_t kWide = sizeof(Bytes16);

// Gathers the top bit of each of eight bytes into one byte, the first byte's bit lowest.
unsigned topBits(std::uint64_t bytes) {
  constexpr std::uint64_t kTop = 0x8080808080808080u;
  constexpr std::uint64_t kGather = 0x0002040810204081u;
  return static_cast<unsigned>(((bytes & kTop) * kGather) >> 56);
}

// One bit for each of the sixteen bytes at `in` that needs a look: controls, bytes from 0x80
// on, " \\ < > &; the first byte's bit lowest.
unsigned specialBits(const unsigned char* in) {
  Bytes16 v;
  std::memcpy(&v, in, kWide);
  auto special =
      (v < 0x20) | (v >= 0x80) | (v == '"') | (v == '\\') | (v == '<') | (v == '>') | (v == '&');
  std::uint64_t halves[2];
  std::memcpy(halves, &special, sizeof halves);
  if ((halves[0] | halves[1]) == 0) return 0;
  if constexpr (std::endian::native == std::endian::little) {
    return topBits(halves[0]) | (topBits(halves[1]) << 8);
  } else {
    unsigned bits = 0;
    for (std::size_t n = 0; n < kWide; ++n) bits |= isPlain(in[n]) ? 0u : 1u << n;
    return bits;
  }
}

// Writes the form of the non-ASCII sequence at `i` and returns the bytes it took. `out` has
// eight bytes of room beyond the form, so it goes out in one fixed-size store.
std::size_t putNonAscii(std::string_view text, std::size_t i, char*& out) {
  // Two-byte sequences (Latin letters with marks) are the common case and need no decoding.
  auto lead = static_cast<unsigned char>(text[i]);
  if (lead >= 0xc2 && lead < 0xe0 && i + 1 < text.size() &&
      (static_cast<unsigned char>(text[i + 1]) & 0xc0) == 0x80) {
    std::memcpy(out, text.data() + i, 2);
    out += 2;
    return 2;
  }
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

// Writes the form of the byte or sequence at `i`, which needs a look; returns the bytes taken.
std::size_t putSpecial(std::string_view text, std::size_t i, char*& out) {
  auto byte = static_cast<unsigned char>(text[i]);
  if (byte >= 0x80) return putNonAscii(text, i, out);
  putAscii(byte, out);
  return 1;
}

// Escapes the bytes from `i` up to `end` into `out`, which has room for the worst case plus
// sixteen bytes; a UTF-8 sequence that begins before `end` is finished. The bytes that need a
// look are found sixteen at a time and then taken one by one from the step's bits; the plain
// bytes before each go out sixteen at a time, whatever those hold, and `out` moves on by the
// part that was plain.
std::size_t escapeBlock(std::string_view text, std::size_t i, std::size_t end, char*& out) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  // Each step may read two steps ahead: the copy after the step's last look starts inside it.
  while (i + kWide <= end && i + 2 * kWide <= text.size()) {
    unsigned special = specialBits(bytes + i);
    std::size_t done = 0;  // bytes of the step written so far
    while (special != 0) {
      auto at = static_cast<std::size_t>(std::countr_zero(special));
      std::memcpy(out, bytes + i + done, kWide);
      out += at - done;
      auto byte = bytes[i + at];
      if (byte < 0x80) {
        putAscii(byte, out);
        done = at + 1;
        special &= special - 1;
      } else {
        done = at + putNonAscii(text, i + at, out);
        // The sequence may take bytes marked after its first.
        special &= done >= kWide ? 0u : ~0u << done;
      }
    }
    if (done < kWide) {
      std::memcpy(out, bytes + i + done, kWide);
      out += kWide - done;
      done = kWide;
    }
    i += done;
  }
  while (i < end) {
    if (isPlain(bytes[i])) {
      *out++ = static_cast<char>(bytes[i++]);
    } else {
      i += putSpecial(text, i, out);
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
