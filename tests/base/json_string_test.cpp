/*
 * Checks the JSON string encoder in three ways: against a table of exact results, against a plain
 * reference encoder on texts chosen to be awkward, and against itself when a text is encoded piece
 * by piece. The table fixes what the output is; the other two show that neither the position of a
 * byte in the text nor the places of the cuts change it.
 */
#include "base/json_string.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "support/json_string_reference.hpp"

namespace planomat {
namespace {

struct JsonCase {
  std::string name;
  std::string text;
  std::string expected;
};

// GoogleTest finds this by argument-dependent lookup and names the case in its messages instead of
// dumping the struct.
void PrintTo(const JsonCase& c, std::ostream* out) { *out << c.name; }

class JsonStringForm : public ::testing::TestWithParam<JsonCase> {};

TEST_P(JsonStringForm, EncodesExactly) {
  EXPECT_EQ(jsonString(GetParam().text), GetParam().expected);
}

using namespace std::string_literals;

INSTANTIATE_TEST_SUITE_P(
    Table, JsonStringForm,
    ::testing::Values(
        JsonCase{"Empty", "", R"("")"},
        JsonCase{"PlainAsciiWithSolidusAndDel", "a/b c~\x7f", "\"a/b c~\x7f\""},
        JsonCase{"QuoteAndBackslash", R"(say "hi" \ bye)", R"("say \"hi\" \\ bye")"},
        JsonCase{"ShortControlEscapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
        JsonCase{"OtherControlsAsLowercaseHex", "\x01\x0b\x1f"s + '\0',
                 R"("\u0001\u000b\u001f\u0000")"},
        JsonCase{"HtmlCharacters", "<a & b>", R"("\u003ca \u0026 b\u003e")"},
        JsonCase{"ScriptEndTag", "</script>", R"("\u003c/script\u003e")"},
        JsonCase{"LineAndParagraphSeparators", "a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
        JsonCase{"ValidMultiByteVerbatim", "Gr\u00fc\u00dfe \u20ac \U0001F600 \uFFFD",
                 "\"Gr\u00fc\u00dfe \u20ac \U0001F600 \uFFFD\""},
        JsonCase{"NeighboursOfTheSeparatorsVerbatim", "\u2027\u202a", "\"\u2027\u202a\""},
        JsonCase{"LoneContinuationByte", "a\x80z", R"("a\ufffdz")"},
        JsonCase{"InvalidLeadBytes", "\xc0\xc1\xf5\xff", R"("\ufffd\ufffd\ufffd\ufffd")"},
        JsonCase{"TruncatedSequenceOnePerByte", "\xe2\x82", R"("\ufffd\ufffd")"},
        JsonCase{"TruncatedBeforeAscii", "\xf0\x9f\x98z", R"("\ufffd\ufffd\ufffdz")"},
        JsonCase{"OverlongSlash", "\xc0\xaf", R"("\ufffd\ufffd")"},
        JsonCase{"OverlongThreeBytes", "\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},
        JsonCase{"Surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
        JsonCase{"AboveMaximum", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
        JsonCase{"LargestValues", "\xed\x9f\xbf\xf4\x8f\xbf\xbf",
                 "\"\xed\x9f\xbf\xf4\x8f\xbf\xbf\""},
        JsonCase{"InvalidThenEscapeThenValid", "\xff<\u00e4",
                 R"("\ufffd\u003c)"
                 "\u00e4\""}),
    [](const ::testing::TestParamInfo<JsonCase>& info) { return info.param.name; });

// Texts where the sixteen-byte steps, the block ends and the end of the input fall on every
// kind of byte: each is also tried at every offset in a longer plain text.
const std::string kHostileTexts[] = {
    "",
    "\xff",
    "\xe2\x80\xa8",
    std::string(15, 'a') + "\xe2\x80\xa9",
    std::string(14, 'a') + "\xf0\x9f\x98\x80",
    std::string(16, '<'),
    std::string(17, '\x80'),
    std::string("\0\x01\x1f\x20\x7f\x80\xbf\xc0\xc1\xc2\xdf\xe0\xef\xf0\xf4\xf5\xff", 17),
    "\"\\</script>&\u00e4\u20ac\U0001F600\xed\xa0\x80\xf4\x90\x80\x80",
    std::string(4095, 'x') + "\xc3\xa4" + std::string(4095, 'y') + "\xe2\x82\xac",
    std::string(4094, 'x') + "\xf0\x9f\x98\x80<",
    std::string(4096, '\n'),
    std::string(5000, '\xff'),
    // Sequences that run past the end of a step, with bytes that need a look right after.
    std::string(13, 'a') + "\xe2\x82\xac<>" + std::string(20, 'b'),
    std::string(15, 'a') + "\xf0\x9f\x98\x80\"" + std::string(20, 'b'),
    std::string(15, 'a') + "\xc3<" + std::string(20, 'b'),
    std::string(14, 'a') + "\xe2\x80\xa8\xe2\x80\xa9" + std::string(20, 'b'),
    // Several looks in one step, of every kind.
    "<\xc3\xa4&\n\xff\t\xe2\x82\xac\\\"\x01\xed\xa0\x80>" + std::string(40, 'c'),
    [] {
      // A line is 24 bytes long with a one-digit number, 25 with two digits and 26 with three. The
      // 90 lines of 25 bytes each begin 9 further on modulo 16, so the characters to escape come
      // to lie at every position of a sixteen-byte step.
      std::string text;
      for (int i = 0; i < 200; ++i) text += "Zeile " + std::to_string(i) + ": <ok> & weiter\r\n";
      return text;
    }(),
};

TEST(JsonString, MatchesThePlainFormOnHostileTexts) {
  for (const std::string& text : kHostileTexts) {
    // Offsets 0 to 15 shift the text through every position of a sixteen-byte step, and 16 and 17
    // put a whole step of plain text before it. The tail of 0 to 2 bytes varies what follows the
    // text, from the end of the input to plain characters.
    for (std::size_t offset = 0; offset <= 17; ++offset) {
      std::string padded = std::string(offset, 'p') + text + std::string(offset % 3, 'q');
      SCOPED_TRACE("size " + std::to_string(text.size()) + ", offset " + std::to_string(offset));
      ASSERT_EQ(jsonString(padded), testing::referenceJsonString(padded));
    }
  }
}

// A text cut into pieces where the streamed status document may cut it gives the bytes of
// the whole.
TEST(JsonString, PiecesGiveTheBytesOfTheWhole) {
  for (const std::string& text : kHostileTexts) {
    // One and three bytes are shorter than the longest UTF-8 sequence, 16 is exactly one step, 17
    // and 4097 are one byte more than a step and than 4096.
    for (std::size_t pieceSize : {1u, 3u, 16u, 17u, 4097u}) {
      // appendJsonStringContent writes no quotes, so one pair is put around all the pieces. For
      // the empty text the loop does not run and the quotes are the whole result.
      std::string pieces = "\"";
      for (std::size_t begin = 0; begin < text.size();) {
        std::size_t end = std::min(text.size(), begin + pieceSize);
        while (!testing::mayCutAt(text, end)) ++end;
        appendJsonStringContent(pieces, std::string_view(text).substr(begin, end - begin));
        begin = end;
      }
      pieces += '"';
      SCOPED_TRACE("size " + std::to_string(text.size()) + ", pieces of " +
                   std::to_string(pieceSize));
      EXPECT_EQ(pieces, jsonString(text));
    }
  }
}

// The status document passes its partly filled buffer, so what is already there has to stay.
TEST(JsonString, AppendsAfterExistingContent) {
  std::string out = "{\"output\":";
  appendJsonString(out, "x\n");
  EXPECT_EQ(out, R"({"output":"x\n")");
}

}  // namespace
}  // namespace planomat
