/*
 * Checks the two text treatments behind the page, one for markup and one for script strings,
 * against a single table of inputs and expected results. The table serves twice: its rows are
 * compared directly, and the rows that change tell the second test which ASCII characters to leave
 * out when it expects the rest to pass untouched. A character newly escaped by either function
 * therefore needs a row here. The remaining tests cover broken UTF-8, mixed text and appending.
 */
#include "web/escape.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace planomat {
namespace {

// One input with its expected result from each treatment; equal fields mean it passes unchanged.
struct EscapeCase {
  std::string input;
  std::string markup;
  std::string script;
};

// Every character either treatment replaces, plus neighbours that must pass unchanged.
const std::vector<EscapeCase> kCases = {
    {std::string(1, '\0'), "\xEF\xBF\xBD", "\\u0000"},
    {"\t", "\t", "\\t"},
    {"\n", "\n", "\\n"},
    {"\f", "\f", "\\f"},
    {"\r", "\r", "\\r"},
    {"\x01", "\x01", "\\u0001"},
    {"\x0b", "\x0b", "\\u000b"},
    {"\x1b", "\x1b", "\\u001b"},
    {"\x1f", "\x1f", "\\u001f"},
    {"\"", "&#34;", "\\u0022"},
    {"&", "&amp;", "\\u0026"},
    {"'", "&#39;", "\\u0027"},
    {"+", "&#43;", "\\u002b"},
    {"<", "&lt;", "\\u003c"},
    {">", "&gt;", "\\u003e"},
    {"`", "`", "\\u0060"},
    {"/", "/", "\\/"},
    {"\\", "\\", "\\\\"},
    {"\u2028", "\u2028", "\\u2028"},
    {"\u2029", "\u2029", "\\u2029"},
    // Unchanged by both.
    {" ", " ", " "},
    {"\x7f", "\x7f", "\x7f"},
    {"=", "=", "="},
    {"%", "%", "%"},
    {"ä€😀", "ä€😀", "ä€😀"},
    {"\u2027\u202a", "\u2027\u202a", "\u2027\u202a"},
    {"", "", ""},
};

TEST(Escape, ReplacesExactlyTheListedCharacters) {
  for (const EscapeCase& c : kCases) {
    EXPECT_EQ(markupEscaped(c.input), c.markup)
        << "markup of " << ::testing::PrintToString(c.input);
    EXPECT_EQ(scriptEscaped(c.input), c.script)
        << "script of " << ::testing::PrintToString(c.input);
  }
}

TEST(Escape, LeavesEveryOtherAsciiCharacterAlone) {
  // The characters the table shows replaced; every other printable one passes unchanged.
  std::string specialForMarkup;
  std::string specialForScript;
  for (const EscapeCase& c : kCases) {
    // Inputs of several bytes are added too, but all their bytes are above 0x7f, so they hide no
    // ASCII character from the loop below.
    if (c.markup != c.input) specialForMarkup += c.input;
    if (c.script != c.input) specialForScript += c.input;
  }
  for (int code = 0x20; code < 0x80; ++code) {
    std::string c(1, static_cast<char>(code));
    if (specialForMarkup.find(c) == std::string::npos) {
      EXPECT_EQ(markupEscaped(c), c);
    }
    if (specialForScript.find(c) == std::string::npos) {
      EXPECT_EQ(scriptEscaped(c), c);
    }
  }
}

TEST(Escape, PassesInvalidUtf8Unchanged) {
  // Includes stray, cut-off and overlong sequences and an encoded surrogate. The last literal is
  // split because 'c' and 'd' are hex digits and would be read as part of \xe4.
  const std::vector<std::string> invalid = {
      "\xff",
      "\xc3",
      "\x80",
      "\xe2\x80",
      "\xe2\x80\x41",
      "\xed\xa0\x80",
      "\xf8\x88\x80\x80\x80",
      "ab\xe4"
      "cd",  // a lone code-page umlaut between letters
  };
  for (const std::string& text : invalid) {
    EXPECT_EQ(markupEscaped(text), text) << ::testing::PrintToString(text);
    EXPECT_EQ(scriptEscaped(text), text) << ::testing::PrintToString(text);
  }
}

TEST(Escape, EscapesSeparatorsOnlyAsWholeSequences) {
  // A truncated separator at the end, or one broken by another byte, is not a separator.
  EXPECT_EQ(scriptEscaped("a\xe2\x80"), "a\xe2\x80");
  // The '<' splits the three bytes of U+2028: it is escaped itself, and the bytes around it stay
  // as they are.
  EXPECT_EQ(scriptEscaped("\xe2\x80<\xa8"), "\xe2\x80\\u003c\xa8");
  EXPECT_EQ(scriptEscaped("\xe2\x80\xa8\xe2\x80\xa9"), "\\u2028\\u2029");
}

TEST(Escape, HandlesMixedText) {
  const std::string name = "a\"b'c<d>&e+f \\g/h`i\xc3\xa4";
  EXPECT_EQ(markupEscaped(name), "a&#34;b&#39;c&lt;d&gt;&amp;e&#43;f \\g/h`i\xc3\xa4");
  EXPECT_EQ(scriptEscaped(name),
            "a\\u0022b\\u0027c\\u003cd\\u003e\\u0026e\\u002bf \\\\g\\/h\\u0060i\xc3\xa4");
  // Script escaping leaves nothing that markup escaping would change.
  EXPECT_EQ(markupEscaped(scriptEscaped(name)), scriptEscaped(name));
}

// Both functions add to the string they are given, so calls can be chained on one buffer.
TEST(Escape, AppendsToWhatIsThere) {
  std::string out = "x=";
  appendMarkupEscaped("<", out);
  appendScriptEscaped("<", out);
  EXPECT_EQ(out, "x=&lt;\\u003c");
}

}  // namespace
}  // namespace planomat
