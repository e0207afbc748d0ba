#include "web/unicode_space.hpp"

#include <gtest/gtest.h>

#include <string>

namespace planomat {
namespace {

// The white space characters by code point, as Unicode lists them, so the byte table in the
// code is checked against an independent statement of the rule.
bool isUnicodeWhiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string encode(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

// Every code point, so a character missing from the table or one too many is found.
TEST(UnicodeSpace, TrimsExactlyTheWhiteSpaceCharactersAtBothEnds) {
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;  // surrogates have no UTF-8 form
    std::string character = encode(c);
    std::string padded = character + "10m" + character + character;
    std::string expected = isUnicodeWhiteSpace(c) ? "10m" : padded;
    ASSERT_EQ(trimUnicodeSpace(padded), expected) << "code point U+" << std::hex << +c;
  }
}

TEST(UnicodeSpace, KeepsEverythingElse) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"1h 30m", "1h 30m"},  // inner blanks stay
      {"\xE2\x80\x8B"
       "5m",
       "\xE2\x80\x8B"
       "5m"},  // zero width space is no white space
      {"\xA0"
       "5m\x85",
       "\xA0"
       "5m\x85"},                    // lone continuation bytes are not U+00A0/U+0085
      {"5m\xE2\x80", "5m\xE2\x80"},  // a cut-off sequence stays
      {"\xC3\xA4"
       " ",
       "\xC3\xA4"},  // a character before the space stays whole
      {std::string("\x00"
                   "5m",
                   3),
       std::string("\x00"
                   "5m",
                   3)},  // NUL is no white space
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trimUnicodeSpace(c.text), c.expected) << ::testing::PrintToString(c.text);
  }
}

}  // namespace
}  // namespace planomat
