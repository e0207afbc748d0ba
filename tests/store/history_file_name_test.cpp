#include "store/history_file_name.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <string>
#include <vector>

namespace planomat {
namespace {

struct NameCase {
  std::string task;
  std::string file;
};

void PrintTo(const NameCase& c, std::ostream* out) { *out << '"' << c.task << '"'; }

class HistoryFileNameOf : public ::testing::TestWithParam<NameCase> {};

TEST_P(HistoryFileNameOf, IsTheEscapedName) {
  EXPECT_EQ(historyFileName(GetParam().task), GetParam().file);
}

INSTANTIATE_TEST_SUITE_P(
    Table, HistoryFileNameOf,
    ::testing::Values(NameCase{"backup", "backup.jsonl"},
                      NameCase{"nightly-job_2", "nightly-job_2.jsonl"},
                      NameCase{"Backup", "+backup.jsonl"}, NameCase{"BACKUP", "+b+a+c+k+u+p.jsonl"},
                      NameCase{"a b", "a%20b.jsonl"}, NameCase{"a+b%c", "a%2Bb%25c.jsonl"},
                      // Characters Windows refuses, and the separators of both platforms
                      NameCase{"<>:\"/\\|?*", "%3C%3E%3A%22%2F%5C%7C%3F%2A.jsonl"},
                      NameCase{std::string("a\0b\x1f", 4), "a%00b%1F.jsonl"},
                      // Trailing dots and blanks, which Windows drops
                      NameCase{"job. .", "job%2E%20%2E.jsonl"}, NameCase{"..", "%2E%2E.jsonl"},
                      // Windows devices in any letter case and with any extension
                      NameCase{"con", "%63on.jsonl"}, NameCase{"CON", "+c+o+n.jsonl"},
                      NameCase{"nul", "%6Eul.jsonl"}, NameCase{"aux", "%61ux.jsonl"},
                      NameCase{"prn", "%70rn.jsonl"}, NameCase{"com1", "%63om1.jsonl"},
                      NameCase{"lpt9", "%6Cpt9.jsonl"}, NameCase{"com0", "%63om0.jsonl"},
                      NameCase{"con.txt", "con%2Etxt.jsonl"}, NameCase{"com10", "com10.jsonl"},
                      NameCase{"conin$", "conin%24.jsonl"},
                      // Non-ASCII bytes, superscript digits of COM¹ included
                      NameCase{"Grüße", "+gr%C3%BC%C3%9Fe.jsonl"},
                      NameCase{"com\xC2\xB9", "com%C2%B9.jsonl"}));

// Decodes a file name as Windows compares it, letter case folded, back to the task name.
std::string decodeFolded(std::string name) {
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  name.resize(name.size() - std::string(".jsonl").size());
  std::string task;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '+') {
      task += static_cast<char>(std::toupper(static_cast<unsigned char>(name[++i])));
    } else if (name[i] == '%') {
      task += static_cast<char>(std::stoi(name.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      task += name[i];
    }
  }
  return task;
}

const std::vector<std::string> kTrickyNames = {"Backup",
                                               "backup",
                                               "BACKUP",
                                               "bAckup",
                                               "+backup",
                                               "%2Bbackup",
                                               "con",
                                               "CON",
                                               "Con",
                                               "%63on",
                                               "a b",
                                               "a%20b",
                                               "A B",
                                               "x.",
                                               "x",
                                               "x ",
                                               "Ä",
                                               "ä",
                                               "ß",
                                               "SS",
                                               "ss",
                                               "~1",
                                               std::string(1, '\0'),
                                               "%00",
                                               "_",
                                               "-"};

TEST(HistoryFileName, DecodesBackEvenWithLetterCaseLost) {
  for (const auto& task : kTrickyNames) {
    EXPECT_EQ(decodeFolded(historyFileName(task)), task) << task;
  }
}

TEST(HistoryFileName, NamesDifferingOnlyInLetterCaseGetFilesThatDifferIgnoringCase) {
  std::map<std::string, std::string> taskOfFoldedFile;
  for (const auto& task : kTrickyNames) {
    std::string file = historyFileName(task);
    std::transform(file.begin(), file.end(), file.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    auto [existing, added] = taskOfFoldedFile.emplace(file, task);
    EXPECT_TRUE(added) << task << " and " << existing->second << " share " << file;
  }
}

std::string repeated(std::string_view text, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += text;
  return out;
}

TEST(HistoryFileName, LongNamesKeepTheirStartAndADigestOfTheWhole) {
  std::string longName(200, 'A');
  std::string other = longName;
  other.back() = 'B';
  std::string file = historyFileName(longName);
  EXPECT_EQ(file.size(), 100u + 1 + 32 + 6);
  EXPECT_EQ(file.substr(0, 101), repeated("+a", 50) + "~");
  EXPECT_TRUE(file.ends_with(".jsonl"));
  EXPECT_NE(file, historyFileName(other));
  // The cut never splits an escape sequence.
  EXPECT_EQ(historyFileName(std::string(60, ' ')).substr(0, 100), repeated("%20", 33) + "~");
  // Up to 120 escaped characters the name stays whole.
  EXPECT_EQ(historyFileName(std::string(40, ' ')), repeated("%20", 40) + ".jsonl");
}

}  // namespace
}  // namespace planomat
