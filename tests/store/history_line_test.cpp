#include "store/history_line.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/json_string.hpp"
#include "support/fake_http.hpp"
#include "web/status_document.hpp"

namespace planomat {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

RunEntry sampleEntry() {
  TimePoint started = TimePoint::now();
  started.wall = system_clock::time_point(
      std::chrono::duration_cast<system_clock::duration>(1742961967123456789ns));
  return makeRunEntry(started, Trigger::manual, RunOutcome::error, 1500ms,
                      "a\n\"b\" <c> & \\ ü\t\u2028");
}

TEST(HistoryLine, IsTheStatusDocumentsEntryAndALineFeed) {
  RunEntry entry = sampleEntry();
  TaskStatus status{"t",
                    false,
                    false,
                    {},
                    std::make_shared<const std::vector<RunEntry>>(std::vector<RunEntry>{entry})};
  testing::RecordingResponse response;
  writeStatusDocument(status, response);
  auto begin = response.body.find("\"history\":[") + std::string("\"history\":[").size();
  auto end = response.body.rfind("]}");
  EXPECT_EQ(historyLine(entry), response.body.substr(begin, end - begin) + "\n");
}

TEST(HistoryLine, ReadsBackEveryField) {
  RunEntry entry = sampleEntry();
  std::string line = historyLine(entry);
  line.pop_back();
  auto read = parseHistoryLine(line);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->Time.wall, entry.Time.wall);
  EXPECT_EQ(read->Trigger, entry.Trigger);
  EXPECT_EQ(read->Outcome, entry.Outcome);
  EXPECT_EQ(read->Duration, entry.Duration);
  EXPECT_EQ(*read->Output, *entry.Output);
  // As far in the past on the monotonic clock as on the wall clock.
  TimePoint now = TimePoint::now();
  EXPECT_LT(std::chrono::abs((now.wall - read->Time.wall) - (now.mono - read->Time.mono)), 1s);
}

// Read back, an entry is in the form that fetches copy, and writes the same line again.
TEST(HistoryLine, ReadsBackInTheDocumentForm) {
  std::string line = historyLine(sampleEntry());
  auto read = parseHistoryLine(std::string_view(line).substr(0, line.size() - 1));
  ASSERT_TRUE(read);
  ASSERT_TRUE(read->Output.documentForm());
  EXPECT_EQ(*read->Output.documentForm(), jsonString(*sampleEntry().Output));
  EXPECT_EQ(historyLine(*read), line);
}

// An attempt of a retry chain travels in its output's last line, so that a line keeps the five
// keys that every reader, an older one too, asks for.
TEST(HistoryLine, AnAttemptComesBackFromItsMarkerInALineOfFiveKeys) {
  RunEntry entry = sampleEntry();
  entry = makeRunEntry(entry.Time, Trigger::scheduled, RunOutcome::error, 1s,
                       "kaputt\n[Fehler] exit status 2" + attemptMarker(2, 4));
  entry.Attempt = 2;
  std::string line = historyLine(entry);
  line.pop_back();
  auto object = boost::json::parse(line).as_object();
  EXPECT_EQ(object.size(), 5u);
  auto read = parseHistoryLine(line);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->Attempt, 2);
  EXPECT_TRUE(read->Output->ends_with("\n[Versuch 2 von 4]"));

  std::string old = historyLine(sampleEntry());
  old.pop_back();
  ASSERT_TRUE(parseHistoryLine(old));
  EXPECT_EQ(parseHistoryLine(old)->Attempt, 0);
}

TEST(AttemptMarker, IsReadOnlyWhenItEndsTheOutput) {
  const std::pair<std::string_view, int> cases[] = {
      {"x\n[Versuch 1 von 3]", 1},
      {"\n[Versuch 3 von 3]", 3},
      {"x\n[Versuch 3 von 3]\nmehr", 0},
      {"x\n[Versuch 4 von 3]", 0},
      {"x\n[Versuch 0 von 3]", 0},
      {"x[Versuch 1 von 3]", 0},
      {"x\n[Versuch 1 von 3] ", 0},
      {"x\n[Versuch eins von 3]", 0},
      {"", 0},
  };
  for (const auto& [output, attempt] : cases) {
    EXPECT_EQ(attemptInOutput(output), attempt) << output;
  }
}

TEST(HistoryLine, OutputThatWasNotUtf8ComesBackAsTheDocumentShowedIt) {
  RunEntry entry = sampleEntry();
  entry.Output = std::make_shared<const std::string>("x\xFFy");
  std::string line = historyLine(entry);
  line.pop_back();
  EXPECT_EQ(*parseHistoryLine(line)->Output, "x\uFFFDy");
}

struct FaultyLine {
  const char* name;
  std::string line;
};

void PrintTo(const FaultyLine& c, std::ostream* out) { *out << c.name; }

class HistoryLineRejects : public ::testing::TestWithParam<FaultyLine> {};

TEST_P(HistoryLineRejects, GivesNoEntry) { EXPECT_FALSE(parseHistoryLine(GetParam().line)); }

const std::string kTime = R"("time":"2025-03-04T05:06:07.25+01:00")";

INSTANTIATE_TEST_SUITE_P(
    Lines, HistoryLineRejects,
    ::testing::Values(
        FaultyLine{"Empty", ""}, FaultyLine{"NotAnObject", "[]"}, FaultyLine{"EmptyObject", "{}"},
        FaultyLine{"CutOff", "{" + kTime + R"(,"manual":true,"success":true,"duration":1,"outp)"},
        FaultyLine{"MissingKey", "{" + kTime + R"(,"manual":true,"success":true,"duration":1})"},
        FaultyLine{"ExtraKey", "{" + kTime +
                                   R"(,"manual":true,"success":true,"duration":1,"output":"",)"
                                   R"("x":1})"},
        FaultyLine{"ManualAsText",
                   "{" + kTime + R"(,"manual":"true","success":true,"duration":1,"output":""})"},
        FaultyLine{"DurationAsFraction",
                   "{" + kTime + R"(,"manual":true,"success":true,"duration":1.5,"output":""})"},
        FaultyLine{"OutputAsNull",
                   "{" + kTime + R"(,"manual":true,"success":true,"duration":1,"output":null})"},
        FaultyLine{"TimeWithoutZone",
                   R"({"time":"2025-03-04T05:06:07","manual":true,"success":true,"duration":1,)"
                   R"("output":""})"},
        FaultyLine{"TrailingText", "{" + kTime +
                                       R"(,"manual":true,"success":true,"duration":1,"output":""})"
                                       R"( x)"}));

struct TimeCase {
  std::string text;
  std::int64_t unixNanoseconds;
};

void PrintTo(const TimeCase& c, std::ostream* out) { *out << c.text; }

class Rfc3339Reads : public ::testing::TestWithParam<TimeCase> {};

TEST_P(Rfc3339Reads, TheInstant) {
  auto instant = parseRfc3339(GetParam().text);
  ASSERT_TRUE(instant);
  // To the clock's own unit, which is coarser than a nanosecond with some libraries.
  EXPECT_EQ(instant->time_since_epoch(), std::chrono::duration_cast<system_clock::duration>(
                                             std::chrono::nanoseconds(GetParam().unixNanoseconds)));
}

INSTANTIATE_TEST_SUITE_P(
    Table, Rfc3339Reads,
    ::testing::Values(TimeCase{"1970-01-01T00:00:00Z", 0},
                      TimeCase{"2025-03-04T05:06:07.25+01:00", 1741061167250000000},
                      TimeCase{"2025-03-04T05:06:07.123456789-02:30", 1741073767123456789},
                      TimeCase{"2024-02-29T23:59:59.5Z", 1709251199500000000}));

TEST(Rfc3339, RejectsOtherTexts) {
  for (const char* text :
       {"", "2025-03-04", "2025-03-04 05:06:07Z", "2025-13-04T05:06:07Z", "2025-02-30T05:06:07Z",
        "2025-03-04T24:00:00Z", "2025-03-04T05:06:07.Z", "2025-03-04T05:06:07.1234567890Z",
        "2025-03-04T05:06:07+0100", "2025-03-04T05:06:07Zx", "2025-03-04T05:06:07z"}) {
    EXPECT_FALSE(parseRfc3339(text)) << text;
  }
}

}  // namespace
}  // namespace planomat
