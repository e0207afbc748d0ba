#include "base/json_string.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "base/utf8.hpp"

namespace planomat {
namespace {

struct JsonCase {
  std::string name;
  std::string text;
  std::string expected;
};

void PrintTo(const JsonCase& c, std::ostream* out) { *out << c.name; }

class JsonStringForm : public testing::TestWithParam<JsonCase> {};

TEST_P(JsonStringForm, EncodesExactly) {
  EXPECT_EQ(jsonString(GetParam().text), GetParam().expected);
}

using namespace std::string_literals;

INSTANTIATE_TEST_SUITE_P(
    Table, JsonStringForm,
    testing::Values(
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
    [](const testing::TestParamInfo<JsonCase>& info) { return info.param.name; });

// The form written plainly, byte by byte, to hold the fast encoder to.
std::string referenceForm(std::string_view text) {
  constexpr char kDigits[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      auto [codePoint, length] = utf8::decode(text.substr(i));
      if (length == 0) {
        out += "\\ufffd";
        ++i;
      } else {
        out += codePoint == 0x2028   ? "\\u2028"
               : codePoint == 0x2029 ? "\\u2029"
                                     : std::string(text.substr(i, length));
        i += length;
      }
      continue;
    }
    ++i;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == '<' || c == '>' || c == '&') {
          out += "\\u00";
          out += kDigits[c >> 4];
          out += kDigits[c & 0xf];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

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
};

TEST(JsonString, MatchesThePlainFormOnHostileTexts) {
  for (const std::string& text : kHostileTexts) {
    for (std::size_t offset = 0; offset <= 17; ++offset) {
      std::string padded = std::string(offset, 'p') + text + std::string(offset % 3, 'q');
      SCOPED_TRACE("size " + std::to_string(text.size()) + ", offset " + std::to_string(offset));
      ASSERT_EQ(jsonString(padded), referenceForm(padded));
    }
  }
}

bool isContinuation(char byte) { return (static_cast<unsigned char>(byte) & 0xc0) == 0x80; }

// Where a piece may end: before a byte that continues no sequence, or three bytes into a run
// of continuation bytes, which belong to no sequence then.
bool mayCutAt(std::string_view text, std::size_t at) {
  if (at == 0 || at >= text.size() || !isContinuation(text[at])) return true;
  return at >= 3 && isContinuation(text[at - 1]) && isContinuation(text[at - 2]) &&
         isContinuation(text[at - 3]);
}

// A text cut into pieces where the streamed status document may cut it gives the bytes of
// the whole.
TEST(JsonString, PiecesGiveTheBytesOfTheWhole) {
  for (const std::string& text : kHostileTexts) {
    for (std::size_t pieceSize : {1u, 3u, 16u, 17u, 4097u}) {
      std::string pieces = "\"";
      for (std::size_t begin = 0; begin < text.size();) {
        std::size_t end = std::min(text.size(), begin + pieceSize);
        while (!mayCutAt(text, end)) ++end;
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

TEST(JsonString, AppendsAfterExistingContent) {
  std::string out = "{\"output\":";
  appendJsonString(out, "x\n");
  EXPECT_EQ(out, R"({"output":"x\n")");
}

}  // namespace
}  // namespace planomat
