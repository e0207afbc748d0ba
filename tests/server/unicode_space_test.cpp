#include "server/unicode_space.hpp"

#include <gtest/gtest.h>

#include <string>

namespace planomat {
namespace {

const char* const kEverySpace[] = {
    " ",
    "\t",
    "\n",
    "\v",
    "\f",
    "\r",
    "\xC2\x85",
    "\xC2\xA0",
    "\xE1\x9A\x80",
    "\xE2\x80\x80",
    "\xE2\x80\x81",
    "\xE2\x80\x82",
    "\xE2\x80\x83",
    "\xE2\x80\x84",
    "\xE2\x80\x85",
    "\xE2\x80\x86",
    "\xE2\x80\x87",
    "\xE2\x80\x88",
    "\xE2\x80\x89",
    "\xE2\x80\x8A",
    "\xE2\x80\xA8",
    "\xE2\x80\xA9",
    "\xE2\x80\xAF",
    "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

TEST(UnicodeSpace, TrimsEveryWhiteSpaceCharacterAtBothEnds) {
  for (const char* space : kEverySpace) {
    std::string padded = std::string(space) + "10m" + space + space;
    EXPECT_EQ(trimUnicodeSpace(padded), "10m")
        << "space bytes: " << ::testing::PrintToString(space);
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
