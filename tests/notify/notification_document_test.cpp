#include "notify/notification_document.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

namespace planomat {
namespace {

using namespace std::chrono_literals;

// A member's text, or its JSON form when it is no string.
std::string textOf(const boost::json::value& value) {
  return value.is_string() ? std::string(value.as_string()) : boost::json::serialize(value);
}

RunFacts factsOf(RunOutcome outcome, std::string error, std::string output = "") {
  return RunFacts{
      "Backup", makeRunEntry(TimePoint{}, Trigger::scheduled, outcome, 12340ms, std::move(output)),
      std::move(error)};
}

struct OutcomeCase {
  const char* name;
  RunOutcome outcome;
  std::string error;
  std::string exitCode;  // the member's JSON, or empty when "reason" stands instead
  std::string reason;
};

void PrintTo(const OutcomeCase& c, std::ostream* out) { *out << c.name; }

const OutcomeCase kOutcomes[] = {
    {"ExitCode", RunOutcome::error, "exit status 3", "3", ""},
    {"LargeExitCode", RunOutcome::error, "exit status 0xc0000005", "3221225477", ""},
    {"StartFailure", RunOutcome::error, "exec: not found", "", "exec: not found"},
    {"KilledAtTheLimit", RunOutcome::timeout, "exit status 1", "", "Zeitlimit überschritten"},
    {"Cancelled", RunOutcome::cancelled, "exit status 1", "", "abgebrochen"},
    {"MissingScript", RunOutcome::missing, "stat x: no such file", "", "Script nicht gefunden"},
};

class NotificationOutcome : public ::testing::TestWithParam<OutcomeCase> {};

TEST_P(NotificationOutcome, GivesTheExitCodeOrElseTheReasonInDocumentAndText) {
  const OutcomeCase& c = GetParam();
  RunFacts facts = factsOf(c.outcome, c.error);
  auto document =
      boost::json::parse(notificationDocument(facts, NotifyEvent::failure, "srv1", {})).as_object();
  if (c.exitCode.empty()) {
    EXPECT_FALSE(document.contains("exit_code"));
    EXPECT_EQ(textOf(document.at("reason")), c.reason);
  } else {
    EXPECT_EQ(boost::json::serialize(document.at("exit_code")), c.exitCode);
    EXPECT_FALSE(document.contains("reason"));
  }
  std::string why = c.exitCode.empty() ? c.reason : c.error;
  EXPECT_TRUE(std::string(document.at("text").as_string())
                  .starts_with("Planomat auf srv1: Task \"Backup\" fehlgeschlagen (" + why + ")"))
      << textOf(document.at("text"));
}

INSTANTIATE_TEST_SUITE_P(Outcomes, NotificationOutcome, ::testing::ValuesIn(kOutcomes),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(NotificationText, StaysOneLineAndGivesTheDurationInSeconds) {
  RunFacts facts = factsOf(RunOutcome::error, "line one\nline two\r");
  std::string text = notificationText(facts, NotifyEvent::failure, "srv1");
  EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with(", Dauer 12,3 s")) << text;
  EXPECT_NE(text.find("(line one line two )"), std::string::npos) << text;
}

TEST(OutputTail, KeepsTheLastBytesFromACharactersFirstByteAndRepairsTheRest) {
  EXPECT_EQ(outputTail("kurz"), "kurz");
  std::string umlauts = std::string(5000, 'x') + "\xC3\xA4" + std::string(4095, 'y');
  // The cut falls inside "ä": its second byte is left out, not shown as U+FFFD.
  EXPECT_EQ(outputTail(umlauts), std::string(4095, 'y'));
  EXPECT_EQ(outputTail("a\xFF"
                       "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(outputTail(std::string(10, 'z'), 4), "zzzz");
}

TEST(WithoutSecrets, ReplacesEveryOccurrenceOfEachSecret) {
  EXPECT_EQ(withoutSecrets("pw=geheim; again geheimgeheim, key K3y", {"geheim", "K3y", ""}),
            "pw=[entfernt]; again [entfernt][entfernt], key [entfernt]");
}

TEST(NotificationDocument, CutsTheOutputAfterTheSecretsAreGone) {
  // A secret that straddles the 4 KiB cut is replaced before the cut, so no part of it remains.
  std::string output = "geheim12" + std::string(kNotifiedOutput - 4, '.');
  auto document =
      boost::json::parse(notificationDocument(factsOf(RunOutcome::error, "exit status 1", output),
                                              NotifyEvent::failure, "srv1", {"geheim12"}))
          .as_object();
  std::string kept(document.at("output").as_string());
  EXPECT_EQ(kept.find("12"), std::string::npos);
  EXPECT_EQ(kept.size(), kNotifiedOutput);
}

}  // namespace
}  // namespace planomat
