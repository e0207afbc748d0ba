#include "base/json_string.hpp"

#include <gtest/gtest.h>

#include <string>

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

TEST(JsonString, AppendsAfterExistingContent) {
  std::string out = "{\"output\":";
  appendJsonString(out, "x\n");
  EXPECT_EQ(out, R"({"output":"x\n")");
}

}  // namespace
}  // namespace planomat
