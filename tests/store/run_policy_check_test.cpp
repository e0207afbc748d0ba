// The run policy keys of tasks.json: read, checked, and kept by a save.

#include "store/run_policy_check.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "store/config_reader.hpp"
#include "store/config_writer.hpp"
#include "support/result_text.hpp"

namespace planomat {
namespace {

using Lines = std::vector<std::string>;

const std::string kHead = R"({"username":"u","password":"p",)";

// The first message of reading and checking, or kSucceeded; the warnings go to `warnings`.
std::string checked(const std::string& text, Lines* warnings = nullptr) {
  auto config = readConfig(text);
  if (!config) return config.error().message;
  return testing::errorText(checkRunPolicies(*config, [&](std::string_view line) {
    if (warnings) warnings->emplace_back(line);
  }));
}

std::string withTask(const std::string& members) {
  return kHead + R"("tasks":[{"name":"Backup","path":"b.ps1",)" + members + "}]}";
}

TEST(RunPolicyKeys, AreReadIntoTheTaskAndTheLimit) {
  auto config = readConfig(kHead + R"("max_concurrent_runs":4,"tasks":[
      {"name":"a","path":"a.ps1","retries":{"count":3,"delay":"30s","backoff":2.5},
       "overlap":"queue","catch_up":true,"random_delay":"5m"},
      {"name":"b","path":"b.ps1"}]})");
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ(config->MaxConcurrentRuns, std::optional<std::int64_t>(4));
  const RunPolicy& policy = (*config->Tasks)[0]->Policy;
  ASSERT_TRUE(policy.Retries);
  EXPECT_EQ(policy.Retries->Count, 3);
  EXPECT_EQ(policy.Retries->Delay, "30s");
  EXPECT_EQ(policy.Retries->Backoff, 2.5);
  EXPECT_EQ(policy.overlapMode(), OverlapMode::queue);
  EXPECT_TRUE(policy.CatchUp);
  EXPECT_EQ(policy.maxRandomDelay(), std::chrono::minutes(5));
  EXPECT_EQ(policy.retryDelay(2), std::chrono::seconds(30));
  EXPECT_EQ(policy.retryDelay(4), std::chrono::nanoseconds(187500000000));

  const RunPolicy& plain = (*config->Tasks)[1]->Policy;
  EXPECT_FALSE(plain.Retries);
  EXPECT_EQ(plain.overlapMode(), OverlapMode::skip);
  EXPECT_EQ(plain.retryCount(), 0);
  EXPECT_EQ(plain.maxRandomDelay(), Duration::zero());
}

TEST(RunPolicyKeys, AreKeptByASaveAndAbsentOnesStayAbsent) {
  std::string text = kHead + R"("max_concurrent_runs":2,"tasks":[
      {"name":"a","path":"a.ps1","retries":{"count":1,"delay":"","backoff":1},
       "overlap":"skip","catch_up":true,"random_delay":"90s"},
      {"name":"b","path":"b.ps1"}]})";
  auto config = readConfig(text);
  ASSERT_TRUE(config) << config.error().message;
  std::string saved = writeConfig(*config);
  EXPECT_NE(saved.find("      \"retries\": {\n"
                       "        \"count\": 1,\n"
                       "        \"delay\": \"\",\n"
                       "        \"backoff\": 1\n"
                       "      },\n"
                       "      \"overlap\": \"skip\",\n"
                       "      \"catch_up\": true,\n"
                       "      \"random_delay\": \"90s\"\n"),
            std::string::npos)
      << saved;
  EXPECT_TRUE(saved.ends_with("  \"max_concurrent_runs\": 2\n}")) << saved;

  auto again = readConfig(saved);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(writeConfig(*again), saved);
  std::string second = saved.substr(saved.find("\"name\": \"b\""));
  EXPECT_EQ(second.find("retries"), std::string::npos);
  EXPECT_EQ(second.find("catch_up"), std::string::npos);
}

TEST(RunPolicyKeys, ABackoffKeepsItsFraction) {
  auto config = readConfig(withTask(R"("retries":{"count":2,"backoff":1.25})"));
  ASSERT_TRUE(config) << config.error().message;
  std::string saved = writeConfig(*config);
  EXPECT_NE(saved.find("\"backoff\": 1.25\n"), std::string::npos) << saved;
}

struct MalformedCase {
  const char* name;
  std::string text;
  std::string message;
};

void PrintTo(const MalformedCase& c, std::ostream* out) { *out << c.name; }

class RunPolicyMalformed : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(RunPolicyMalformed, IsRefusedWithItsReason) {
  EXPECT_EQ(checked(GetParam().text), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RunPolicyMalformed,
    ::testing::Values(
        MalformedCase{"NegativeCount", withTask(R"("retries":{"count":-1})"),
                      "Task \"Backup\": retries.count muss eine ganze Zahl von 0 bis 100 sein, "
                      "nicht -1"},
        MalformedCase{"TooManyRetries", withTask(R"("retries":{"count":101})"),
                      "Task \"Backup\": retries.count muss eine ganze Zahl von 0 bis 100 sein, "
                      "nicht 101"},
        MalformedCase{"FractionalCount", withTask(R"("retries":{"count":1.5})"),
                      "json: \"count\" must be a whole number, not a number"},
        MalformedCase{"CountAsText", withTask(R"("retries":{"count":"3"})"),
                      "json: \"count\" must be a whole number, not a string"},
        MalformedCase{"HugeCount", withTask(R"("retries":{"count":18446744073709551615})"),
                      "json: \"count\" is too large"},
        MalformedCase{"DelayNoDuration", withTask(R"("retries":{"count":1,"delay":"30"})"),
                      "Task \"Backup\": retries.delay muss eine Dauer wie \"30s\" sein, nicht "
                      "\"30\""},
        MalformedCase{"NegativeDelay", withTask(R"("retries":{"count":1,"delay":"-5s"})"),
                      "Task \"Backup\": retries.delay muss eine Dauer wie \"30s\" sein, nicht "
                      "\"-5s\""},
        MalformedCase{"BackoffBelowOne", withTask(R"("retries":{"count":1,"backoff":0.5})"),
                      "Task \"Backup\": retries.backoff muss eine Zahl von 1 bis 100 sein, nicht "
                      "0.5"},
        MalformedCase{"RetriesNoObject", withTask(R"("retries":3)"),
                      "json: \"retries\" must be an object with \"count\", \"delay\" and "
                      "\"backoff\", not a number"},
        MalformedCase{"UnknownRetryKey", withTask(R"("retries":{"tries":3})"),
                      "json: unknown field \"tries\""},
        MalformedCase{"UnknownOverlap", withTask(R"("overlap":"parallel")"),
                      "Task \"Backup\": overlap muss \"skip\" oder \"queue\" sein, nicht "
                      "\"parallel\""},
        MalformedCase{"CatchUpNoFlag", withTask(R"("catch_up":"yes")"),
                      "json: \"catch_up\" must be true or false, not a string"},
        MalformedCase{"RandomDelayNoDuration", withTask(R"("random_delay":"5 m")"),
                      "Task \"Backup\": random_delay muss eine Dauer wie \"5m\" sein, nicht "
                      "\"5 m\""},
        MalformedCase{"LimitZero", kHead + R"("max_concurrent_runs":0})",
                      "max_concurrent_runs muss eine ganze Zahl von 1 bis 10000 sein, nicht 0"},
        MalformedCase{"LimitAsText", kHead + R"("max_concurrent_runs":"4"})",
                      "json: \"max_concurrent_runs\" must be a whole number, not a string"},
        MalformedCase{"LimitNull", kHead + R"("max_concurrent_runs":null})",
                      "json: \"max_concurrent_runs\" must be a whole number, not null"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RunPolicyKeys, ZeroWaitsAndANullRetriesAreAccepted) {
  for (const char* members :
       {R"("retries":{"count":0,"delay":"0","backoff":100})", R"("retries":null)",
        R"("retries":{"count":2,"delay":"0s"},"random_delay":"0")", R"("overlap":"skip")"}) {
    SCOPED_TRACE(members);
    EXPECT_EQ(checked(withTask(members)), testing::kSucceeded);
  }
}

TEST(RunPolicyKeys, CatchUpWithoutAHistoryFolderIsOneWarningForAllTasks) {
  Lines warnings;
  std::string tasks = R"("tasks":[{"name":"a","path":"a.ps1","catch_up":true},
      {"name":"b","path":"b.ps1","catch_up":true},{"name":"c","path":"c.ps1"}]})";
  EXPECT_EQ(checked(kHead + tasks, &warnings), testing::kSucceeded);
  EXPECT_EQ(warnings,
            Lines{"Warnung: catch_up wirkt nur mit history_dir, ohne bleibt es ohne Wirkung: "
                  "\"a\", \"b\""});

  warnings.clear();
  EXPECT_EQ(checked(kHead + R"("history_dir":"verlauf",)" + tasks, &warnings), testing::kSucceeded);
  EXPECT_TRUE(warnings.empty());
}

}  // namespace
}  // namespace planomat
