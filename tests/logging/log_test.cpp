#include "logging/log.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace planomat {
namespace {

struct TextCase {
  std::string name;
  std::string input;
  std::string expected;
};

void PrintTo(const TextCase& c, std::ostream* out) { *out << c.name; }

auto caseName = [](const testing::TestParamInfo<TextCase>& info) { return info.param.name; };

class LogLineFormat : public testing::TestWithParam<TextCase> {};

TEST_P(LogLineFormat, PrefixesTheTimestampAndEndsWithOneLineFeed) {
  EXPECT_EQ(formatLogLine("2024/03/05 09:07:03", GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LogLineFormat,
    testing::Values(TextCase{"AddsLineFeed", "Server gestoppt.",
                             "2024/03/05 09:07:03 Server gestoppt.\n"},
                    TextCase{"KeepsOwnLineFeed", "done\n", "2024/03/05 09:07:03 done\n"},
                    TextCase{"AddsNoSecondOne", "a\n\n", "2024/03/05 09:07:03 a\n\n"},
                    TextCase{"InnerLineFeedKept", "a\nb", "2024/03/05 09:07:03 a\nb\n"},
                    TextCase{"Empty", "", "2024/03/05 09:07:03 \n"},
                    TextCase{"TwoBlanksKept", "http://:8080  (Basic Auth aktiv)",
                             "2024/03/05 09:07:03 http://:8080  (Basic Auth aktiv)\n"}),
    caseName);

class QuotedText : public testing::TestWithParam<TextCase> {};

TEST_P(QuotedText, QuotesAndEscapes) {
  EXPECT_EQ(quoteText(GetParam().input), GetParam().expected);
}

using namespace std::string_literals;

INSTANTIATE_TEST_SUITE_P(
    Table, QuotedText,
    testing::Values(
        TextCase{"Empty", "", R"("")"}, TextCase{"Plain", "Backup nachts", R"("Backup nachts")"},
        TextCase{"QuoteAndBackslash", R"(a"b\c)", R"("a\"b\\c")"},
        TextCase{"NamedControls", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
        TextCase{"OtherControlsAsHexBytes", "\x01\x1b\x7f"s + '\0', R"("\x01\x1b\x7f\x00")"},
        TextCase{"PrintableNonAsciiKept", "Gr\u00fc\u00dfe \u20ac \U0001F600",
                 "\"Gr\u00fc\u00dfe \u20ac \U0001F600\""},
        TextCase{"InvalidBytesAsHex", "a\xff\xc3(", R"("a\xff\xc3(")"},
        TextCase{"SurrogateBytesAsHex", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
        TextCase{"C1ControlAsU", "\u0085", R"("\u0085")"},
        TextCase{"NoBreakSpaceAsU", "a\u00a0b", R"("a\u00a0b")"},
        TextCase{"SeparatorAndFormatAsU", "\u2028\u200b\ufeff", R"("\u2028\u200b\ufeff")"},
        TextCase{"ArabicFormatMarksAsU", "\u0600\u0890\u0891", R"("\u0600\u0890\u0891")"},
        TextCase{"NoncharacterAsU", "\uffff", R"("\uffff")"},
        TextCase{"SupplementaryPrivateUseAsBigU", "\U000F0001", R"("\U000f0001")"}),
    caseName);

const std::regex kLogLine(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*))");

TEST(LogLine, WritesOneTimestampedLineToStandardError) {
  testing::internal::CaptureStderr();
  logLine("Beende... speichere Konfiguration.");
  std::string written = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(written.ends_with("\n")) << written;
  std::smatch match;
  std::string line = written.substr(0, written.size() - 1);
  ASSERT_TRUE(std::regex_match(line, match, kLogLine)) << written;
  EXPECT_EQ(match[1], "Beende... speichere Konfiguration.");
}

TEST(LogLine, LinesFromManyThreadsNeverInterleave) {
  constexpr int kThreads = 8;
  constexpr int kLinesPerThread = 200;
  std::string payload(2000, 'x');
  testing::internal::CaptureStderr();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLinesPerThread; ++i) logLine(std::to_string(t) + ":" + payload);
    });
  }
  for (auto& thread : threads) thread.join();
  std::istringstream written(testing::internal::GetCapturedStderr());

  int lines = 0;
  for (std::string line; std::getline(written, line); ++lines) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, kLogLine)) << line.substr(0, 80);
    std::string message = match[1];
    ASSERT_EQ(message.substr(message.find(':') + 1), payload);
  }
  EXPECT_EQ(lines, kThreads * kLinesPerThread);
}

TEST(LogFatalDeathTest, WritesTheLineAndExitsWithOneWithoutCleanUp) {
  EXPECT_EXIT(
      {
        std::atexit([] { std::fputs("clean-up ran\n", stderr); });
        logFatal("tasks.json nicht gefunden: open tasks.json: no such file or directory");
      },
      testing::ExitedWithCode(1),
      "^[0-9/]+ [0-9:]+ tasks\\.json nicht gefunden: open tasks\\.json: no such file or "
      "directory\n$");
}

}  // namespace
}  // namespace planomat
