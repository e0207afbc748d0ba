#include "web/status_document.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/json_string.hpp"
#include "support/fake_http.hpp"

namespace planomat {
namespace {

using namespace std::chrono_literals;

// The second member of the TimePoint stays value-initialized, so a test chooses only the wall
// clock time.
RunEntry entry(std::chrono::system_clock::time_point wall, Trigger trigger, RunOutcome outcome,
               Duration duration, std::string output) {
  return makeRunEntry(TimePoint{wall, {}}, trigger, outcome, duration, std::move(output));
}

// The pointer made here is never null, even for an empty list; a test that wants no history at all
// passes nullptr itself.
History historyOf(std::vector<RunEntry> entries) {
  return std::make_shared<const std::vector<RunEntry>>(std::move(entries));
}

std::string documentOf(const TaskStatus& status) {
  testing::RecordingResponse response;
  writeStatusDocument(status, response);
  return response.body;
}

TEST(StatusDocument, IdleTaskHasNullHistoryAndNoNextRun) {
  testing::RecordingResponse response;
  // Two kinds of absence meet here: the value-initialized next run drops the next_run key
  // altogether, while the null history is still written as null.
  writeStatusDocument(TaskStatus{"idle", false, false, {}, nullptr}, response);
  EXPECT_EQ(response.body,
            "{\"name\":\"idle\",\"enabled\":false,\"running\":false,\"history\":null}\n");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.finalHeaders().get("Content-Type"), "application/json");
  EXPECT_FALSE(response.finalHeaders().get("X-Content-Type-Options"));
}

TEST(StatusDocument, AWaitingRunAddsWaitingAfterRunning) {
  TaskStatus waiting{"t", true, false, {}, nullptr};
  waiting.waiting = true;
  EXPECT_EQ(documentOf(waiting),
            "{\"name\":\"t\",\"enabled\":true,\"running\":false,\"waiting\":true,"
            "\"history\":null}\n");
}

// An allocated but empty vector gives the same text as a null pointer, so a reader of the document
// meets null and not an empty array.
TEST(StatusDocument, AnEmptyListIsWrittenAsNull) {
  EXPECT_EQ(documentOf(TaskStatus{"t", true, false, {}, historyOf({})}),
            "{\"name\":\"t\",\"enabled\":true,\"running\":false,\"history\":null}\n");
}

TEST(StatusDocument, WritesEveryFieldInOrderNewestEntryFirst) {
  // The 250ms give the times a fraction of a second, which a writer that cut them to whole seconds
  // would lose.
  auto start = std::chrono::system_clock::time_point{} + 1'700'000'000s + 250ms;
  auto due = start + 5min;
  // The list is handed over newest first and expected in that same order, so the writer must
  // neither sort nor reverse it.
  History history =
      historyOf({entry(start + 1s, Trigger::manual, RunOutcome::error, 1500ms, "a<b>&c\n"),
                 entry(start, Trigger::scheduled, RunOutcome::success, 0ns, "")});
  // The duration is a plain count of nanoseconds, so 1500ms becomes 1500000000. The escaped output
  // is spelled out by hand, while the name and the times go through jsonString.
  std::string expected =
      "{\"name\":" + jsonString("Sicherung <Nacht>") +
      ",\"enabled\":true,\"running\":true,\"next_run\":" + jsonString(rfc3339(due)) +
      ",\"history\":[{\"time\":" + jsonString(rfc3339(start + 1s)) +
      ",\"manual\":true,\"success\":false,\"duration\":1500000000,\"output\":"
      "\"a\\u003cb\\u003e\\u0026c\\n\"},{\"time\":" +
      jsonString(rfc3339(start)) +
      ",\"manual\":false,\"success\":true,\"duration\":0,\"output\":\"\"}]}\n";
  EXPECT_EQ(documentOf(TaskStatus{"Sicherung <Nacht>", true, true, TimePoint{due, {}}, history}),
            expected);
}

// Only RunOutcome::success sets the success flag; error, timeout, cancelled and missing all end as
// false, so the document does not tell them apart.
TEST(StatusDocument, TriggerAndOutcomeBecomeTheTwoFlags) {
  struct {
    Trigger trigger;
    RunOutcome outcome;
    std::string flags;
  } const cases[] = {
      {Trigger::manual, RunOutcome::success, "\"manual\":true,\"success\":true"},
      {Trigger::scheduled, RunOutcome::success, "\"manual\":false,\"success\":true"},
      {Trigger::manual, RunOutcome::error, "\"manual\":true,\"success\":false"},
      {Trigger::scheduled, RunOutcome::timeout, "\"manual\":false,\"success\":false"},
      {Trigger::manual, RunOutcome::cancelled, "\"manual\":true,\"success\":false"},
      {Trigger::scheduled, RunOutcome::missing, "\"manual\":false,\"success\":false"},
  };
  // One second past the epoch keeps this apart from the value-initialized TimePoint that means no
  // next run.
  auto time = std::chrono::system_clock::time_point{} + 1s;
  for (const auto& c : cases) {
    std::string document = documentOf(
        TaskStatus{"t", false, false, {}, historyOf({entry(time, c.trigger, c.outcome, 1ns, "")})});
    EXPECT_NE(document.find("," + c.flags + ","), std::string::npos) << document;
  }
}

TEST(StatusDocument, EntryWithoutOutputTextWritesAnEmptyString) {
  // Built directly and not through entry(), which takes a std::string and so cannot express a null
  // output.
  RunEntry bare{TimePoint{std::chrono::system_clock::time_point{} + 1s, {}}, Trigger::scheduled,
                RunOutcome::success, 7ns, nullptr};
  std::string document = documentOf(TaskStatus{"t", false, false, {}, historyOf({bare})});
  EXPECT_NE(document.find(",\"duration\":7,\"output\":\"\"}]}\n"), std::string::npos) << document;
}

// Long outputs are escaped slice by slice; the result must equal escaping the text whole, with
// characters and invalid sequences that straddle every possible slice boundary.
std::vector<std::string> awkwardOutputs() {
  std::vector<std::string> outputs;
  // Stops at the first length of at least `bytes`, so the text ends with a complete unit: 40'000
  // with a three-byte unit gives 40'002 bytes.
  auto repeated = [](std::string_view unit, std::size_t bytes) {
    std::string text;
    while (text.size() < bytes) text.append(unit);
    return text;
  };
  // Shifts 0 to 3 move the characters on by one byte each time, so a boundary at a fixed offset
  // meets a four-byte character in each of its four positions.
  for (std::size_t shift = 0; shift < 4; ++shift) {
    std::string prefix(shift, 'x');
    outputs.push_back(prefix + repeated("\xC3\xA4", 40'000));          // two-byte characters
    outputs.push_back(prefix + repeated("\xE2\x82\xAC", 40'000));      // three-byte characters
    outputs.push_back(prefix + repeated("\xF0\x9F\x98\x80", 40'000));  // four-byte characters
    outputs.push_back(prefix + repeated("\xE2\x80\xA8<&>", 40'000));   // escaped ones
  }
  outputs.push_back(repeated("\x80", 50'000));  // stray continuation bytes only
  outputs.push_back(
      repeated("\xE4"
               "a\xF0\x9F\x98",
               50'000));                                            // cut-off sequences
  outputs.push_back(repeated("\xE0\x80\x80\xED\xA0\x80", 50'000));  // overlong and surrogate
  outputs.push_back(repeated("\x01\"\\", 1'100'000));               // 1 MiB of escapes
  return outputs;
}

TEST(StatusDocument, LongOutputsAreEscapedAsIfWhole) {
  auto time = std::chrono::system_clock::time_point{} + 1s;
  for (const std::string& output : awkwardOutputs()) {
    std::string document = documentOf(
        TaskStatus{"t",
                   false,
                   false,
                   {},
                   historyOf({entry(time, Trigger::scheduled, RunOutcome::success, 1ns, output)})});
    std::string expected =
        "{\"name\":\"t\",\"enabled\":false,\"running\":false,\"history\":[{\"time\":" +
        jsonString(rfc3339(time)) +
        ",\"manual\":false,\"success\":true,\"duration\":1,\"output\":" + jsonString(output) +
        "}]}\n";
    // Both checks report only a length, because EXPECT_EQ on the documents themselves would print
    // texts of a megabyte and more on failure.
    ASSERT_EQ(document.size(), expected.size()) << "output of " << output.size() << " bytes";
    EXPECT_TRUE(document == expected) << "output of " << output.size() << " bytes";
  }
}

// Entries kept in their document form give the same bytes as entries escaped at the fetch,
// also when the forms are longer than the pieces the document goes out in.
TEST(StatusDocument, EntriesInTheDocumentFormGoOutAsTheyWouldBeEscaped) {
  auto time = std::chrono::system_clock::time_point{} + 1s;
  std::vector<RunEntry> plain;
  std::vector<RunEntry> kept;
  for (std::size_t size : {0u, 5u, 70000u, 1500000u, 3u}) {
    const std::string line = "\"<K\xC3\xA4se> & \\ \t\r\n";
    std::string text;
    while (text.size() + line.size() <= size) text += line;
    RunEntry entry{TimePoint{time, {}}, Trigger::manual, RunOutcome::success, 1ns,
                   std::make_shared<const std::string>(text)};
    plain.push_back(entry);
    entry.Output = entry.Output.inDocumentForm();
    ASSERT_TRUE(entry.Output.documentForm()) << size;
    kept.push_back(entry);
  }
  testing::RecordingResponse escaped;
  writeStatusDocument(TaskStatus{"t", true, false, {}, historyOf(std::move(plain))}, escaped);
  testing::RecordingResponse copied;
  writeStatusDocument(TaskStatus{"t", true, false, {}, historyOf(std::move(kept))}, copied);
  EXPECT_TRUE(copied.body == escaped.body);
  for (std::size_t size : copied.writeSizes) EXPECT_LE(size, 1024u * 1024u + 128u * 1024u);
}

TEST(StatusDocument, LargeHistoryGoesOutInBoundedPieces) {
  auto time = std::chrono::system_clock::time_point{} + 1s;
  // All eight entries share this one string, so the history holds 1 MiB of output while the
  // document grows to 48 MiB.
  auto output = std::make_shared<const std::string>(1 << 20, '<');  // 6 MiB once escaped
  std::vector<RunEntry> entries(
      8, RunEntry{TimePoint{time, {}}, Trigger::scheduled, RunOutcome::success, 1ns, output});
  testing::RecordingResponse response;
  writeStatusDocument(TaskStatus{"t", false, false, {}, historyOf(std::move(entries))}, response);

  // The first piece goes out soon; the later ones are larger, but stay near 1 MiB each.
  ASSERT_FALSE(response.writeSizes.empty());
  EXPECT_LE(response.writeSizes.front(), 128u * 1024u);
  std::size_t total = 0;
  for (std::size_t size : response.writeSizes) {
    EXPECT_LE(size, 1024u * 1024u + 128u * 1024u);
    total += size;
  }
  // Eight outputs of 6 MiB are 50331648 bytes on their own; the keys and punctuation around them
  // make the total strictly larger.
  EXPECT_GT(total, 8u * 6u * (1u << 20));
  EXPECT_GE(response.writeSizes.size(), 20u);
  EXPECT_EQ(response.headers().get("Content-Type"), "application/json");
}

}  // namespace
}  // namespace planomat
