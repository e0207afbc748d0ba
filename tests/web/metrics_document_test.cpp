// The metrics text built from hand-made tasks and counts, read back with a strict parser of the
// format.

#include "web/metrics_document.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <regex>
#include <string>
#include <vector>

#include "support/fake_http.hpp"
#include "support/prometheus_parser.hpp"
#include "support/test_service.hpp"
#include "support/wait.hpp"

namespace planomat {
namespace {

using namespace std::chrono_literals;
using testing::makeTask;
using testing::PrometheusDocument;
using testing::PrometheusLabels;
using WallTime = std::chrono::system_clock::time_point;

// A name with every character a label value escapes, plus markup and non-ASCII letters.
const std::string kHostile = "B\xC3\xBCro \"Q\" C:\\temp\nzwei <b>";

// Whole seconds, so the conversion to double is exact and the tests can compare timestamps for
// equality.
const WallTime kT1 = WallTime(1766300000s);
const WallTime kT2 = kT1 + 1h;
const WallTime kT3 = kT2 + 1h;

// The system clock counts from the Unix epoch, so this is the number a timestamp gauge should
// show.
double seconds(WallTime time) {
  return std::chrono::duration<double>(time.time_since_epoch()).count();
}

// Builds a finished run without running anything. Only the wall clock part of the start is given;
// the monotonic part stays at its default.
RunEntry ran(Trigger trigger, RunOutcome outcome, Duration duration, WallTime started) {
  return RunEntry{TimePoint{started, {}}, trigger, outcome, duration,
                  std::make_shared<const std::string>("out")};
}

// Adds to the task's own history and leaves RunMetrics alone. The two are separate sources for the
// metrics, so a test can fill either one or both.
void remember(Task& task, WallTime started, bool success) {
  task.appendLog(
      ran(Trigger::scheduled, success ? RunOutcome::success : RunOutcome::error, 1s, started));
}

class MetricsText : public ::testing::Test {
 protected:
  void SetUp() override { rebuild(); }

  void TearDown() override {
    for (const TaskPtr& task : tasks_) task->disarm();
  }

  // A service over `tasks_`, indexed as the loader does it.
  void rebuild() {
    testing::TestSetup setup;
    setup.tasks = tasks_;
    // Destroys the former service first, so a reference obtained from service() before a rebuild
    // must not be used after it.
    fixture_.emplace(setup);
  }

  Service& service() { return fixture_->service; }

  // Calls the handler as a request would and returns the parsed answer. If parsing fails, the test
  // is marked failed and gets an empty document, so later lookups find nothing instead of reading
  // a missing result.
  PrometheusDocument scrape() {
    testing::FakeRequest request("GET", "/metrics");
    testing::RecordingResponse response;
    handleMetrics(service(), response, request);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.finalHeaders().get("Content-Type"),
              "text/plain; version=0.0.4; charset=utf-8");
    text_ = response.body;
    auto parsed = testing::parsePrometheusText(response.body);
    // The streamed part is evaluated only when the check fails, so error() is not called on a
    // successful parse.
    EXPECT_TRUE(parsed) << parsed.error() << "\n" << response.body;
    return parsed ? *parsed : PrometheusDocument{};
  }

  // The labels of one planomat_runs_total series. The outcome is the label text, which is not
  // always the enum's name: RunOutcome::error appears as "failure".
  static PrometheusLabels run(const std::string& task, const char* trigger, const char* outcome) {
    return {{"task", task}, {"trigger", trigger}, {"outcome", outcome}};
  }

  // Declared before fixture_, so the service is destroyed before this list.
  std::vector<TaskPtr> tasks_ = {makeTask("plain", "p.ps1"), makeTask(kHostile, "h.ps1")};
  std::optional<testing::TestService> fixture_;
  // The raw body, for checks of the escaping that parsing would undo and for failure messages.
  std::string text_;
};

// Error and missing both count as "failure", so the scheduled runs of "plain" give 2 there. Series
// that never had a run must be present with 0, so that a first failure shows as a rise from 0 to
// 1.
TEST_F(MetricsText, CountsEachRunUnderItsTriggerAndOutcomeFromZeroOn) {
  RunMetrics& runs = *service().runMetrics;
  runs.record("plain", ran(Trigger::manual, RunOutcome::success, 50ms, kT1));
  runs.record("plain", ran(Trigger::scheduled, RunOutcome::error, 2s, kT1));
  runs.record("plain", ran(Trigger::scheduled, RunOutcome::missing, 3s, kT1));
  runs.record("plain", ran(Trigger::scheduled, RunOutcome::timeout, 2h, kT1));
  runs.record("plain", ran(Trigger::scheduled, RunOutcome::cancelled, 3s, kT1));
  runs.record(kHostile, ran(Trigger::manual, RunOutcome::cancelled, 1s, kT1));

  PrometheusDocument metrics = scrape();
  const std::pair<PrometheusLabels, double> expected[] = {
      {run("plain", "manual", "success"), 1},     {run("plain", "manual", "failure"), 0},
      {run("plain", "manual", "timeout"), 0},     {run("plain", "manual", "cancelled"), 0},
      {run("plain", "scheduled", "success"), 0},  {run("plain", "scheduled", "failure"), 2},
      {run("plain", "scheduled", "timeout"), 1},  {run("plain", "scheduled", "cancelled"), 1},
      {run(kHostile, "manual", "cancelled"), 1},  {run(kHostile, "manual", "success"), 0},
      {run(kHostile, "scheduled", "failure"), 0},
  };
  for (const auto& [labels, count] : expected) {
    EXPECT_EQ(metrics.value("planomat_runs_total", labels), count)
        << ::testing::PrintToString(labels);
  }
  // Four outcome labels, though five RunOutcome values are recorded above.
  EXPECT_EQ(metrics.samples("planomat_runs_total").size(), 16u) << "2 tasks x 2 triggers x 4";
  EXPECT_EQ(metrics.family("planomat_runs_total")->type, "counter");
  // Looks at the raw text: the quote, the backslash and the line feed are escaped, while the angle
  // brackets and the UTF-8 bytes stay as they are.
  EXPECT_NE(text_.find("task=\"B\xC3\xBCro \\\"Q\\\" C:\\\\temp\\nzwei <b>\""), std::string::npos)
      << text_;
}

// Buckets are cumulative, each counting the runs no longer than its bound. 100ms falls into 0.1,
// 101ms first appears at 0.5 and makes 2, 4h equals the bound 14400 and makes 3, and the run one
// nanosecond longer is seen only in +Inf, which makes 4.
TEST_F(MetricsText, HistogramHasTheBucketsFromATenthOfASecondToFourHours) {
  RunMetrics& runs = *service().runMetrics;
  runs.record("plain", ran(Trigger::scheduled, RunOutcome::success, 100ms,
                           kT1));  // on a bound: counted there
  runs.record("plain", ran(Trigger::scheduled, RunOutcome::success, 101ms, kT1));
  runs.record("plain", ran(Trigger::scheduled, RunOutcome::error, 4h, kT1));
  runs.record("plain",
              ran(Trigger::scheduled, RunOutcome::timeout, 4h + 1ns, kT1));  // above every bound

  PrometheusDocument metrics = scrape();
  ASSERT_EQ(metrics.family("planomat_run_duration_seconds")->type, "histogram");
  std::vector<std::pair<std::string, double>> buckets;
  for (const auto& sample : metrics.samples("planomat_run_duration_seconds_bucket")) {
    EXPECT_EQ(sample.labels.at("task"), "plain") << "a series without runs is left out";
    EXPECT_EQ(sample.labels.at("trigger"), "scheduled");
    buckets.push_back({sample.labels.at("le"), sample.value});
  }
  // Compared as a list, so the order of the bounds and the spelling of each le value are checked
  // as well as the counts.
  EXPECT_EQ(buckets, (std::vector<std::pair<std::string, double>>{{"0.1", 1},
                                                                  {"0.5", 2},
                                                                  {"1", 2},
                                                                  {"5", 2},
                                                                  {"10", 2},
                                                                  {"30", 2},
                                                                  {"60", 2},
                                                                  {"300", 2},
                                                                  {"600", 2},
                                                                  {"1800", 2},
                                                                  {"3600", 2},
                                                                  {"7200", 2},
                                                                  {"14400", 3},
                                                                  {"+Inf", 4}}));
  PrometheusLabels labels = {{"task", "plain"}, {"trigger", "scheduled"}};
  EXPECT_EQ(metrics.value("planomat_run_duration_seconds_count", labels), 4);
  // 0.1 + 0.101 gives 0.201, and the two runs of four hours give 8 * 3600 = 28800. The extra
  // nanosecond is far below the tolerance.
  EXPECT_NEAR(*metrics.value("planomat_run_duration_seconds_sum", labels), 0.201 + 8 * 3600, 1e-6);
}

// Two tasks share a name and differ in Enabled. A second sample with equal labels would be invalid
// in this format, so just the task the index holds is shown, here the later one with 0. Run counts
// are kept by name, so both runs land under "dup".
TEST_F(MetricsText, TasksOfOneNameAreTheOneSeriesTheIndexHolds) {
  tasks_ = {makeTask("dup", "a.ps1", "", true), makeTask("dup", "b.ps1", "", false)};
  rebuild();
  service().runMetrics->record("dup", ran(Trigger::manual, RunOutcome::success, 1s, kT1));
  service().runMetrics->record("dup", ran(Trigger::scheduled, RunOutcome::success, 1s, kT1));

  PrometheusDocument metrics = scrape();
  EXPECT_EQ(metrics.samples("planomat_task_enabled").size(), 1u);
  EXPECT_EQ(metrics.value("planomat_task_enabled", {{"task", "dup"}}), 0) << "the later task";
  EXPECT_EQ(metrics.value("planomat_runs_total", run("dup", "manual", "success")), 1);
  EXPECT_EQ(metrics.value("planomat_runs_total", run("dup", "scheduled", "success")), 1);
}

TEST_F(MetricsText, GaugesShowRunningEnabledAndTheNextRunOnlyWhileATimerIsArmed) {
  tasks_ = {makeTask("armed", "a.ps1", "5m", true), makeTask("off", "a.ps1", "5m", true),
            makeTask("busy", "a.ps1"), makeTask("spent", "a.ps1", "5m", true)};
  rebuild();
  WallTime before = std::chrono::system_clock::now();
  for (int i = 0; i < 3; ++i) service().scheduler.scheduleNext(tasks_[i]);
  // Switched off after being planned: nextRun stays, the timer goes.
  tasks_[1]->setEnabled(false);
  service().scheduler.scheduleNext(tasks_[1]);
  std::optional<Task::RunTicket> busy = tasks_[2]->tryBeginRun();
  // A scheduled run under way: its timer has fired, the time it was due has passed.
  tasks_[3]->rearm([](const TaskSchedule&) {
    TimePoint now = TimePoint::now();
    return std::optional<Arming>(
        Arming{TimePoint{now.wall - 1s, now.mono - 1s}, realTimer(1h, [] {})});
  });

  PrometheusDocument metrics = scrape();
  EXPECT_EQ(metrics.value("planomat_task_enabled", {{"task", "armed"}}), 1);
  EXPECT_EQ(metrics.value("planomat_task_enabled", {{"task", "off"}}), 0);
  EXPECT_EQ(metrics.value("planomat_task_running", {{"task", "busy"}}), 1);
  EXPECT_EQ(metrics.value("planomat_task_running", {{"task", "armed"}}), 0);
  auto next = metrics.samples("planomat_task_next_run_timestamp_seconds");
  ASSERT_EQ(next.size(), 1u) << text_;
  EXPECT_EQ(next[0].labels.at("task"), "armed");
  EXPECT_NEAR(next[0].value, seconds(before + 5min), 5);
  EXPECT_TRUE(metrics.samples("planomat_task_last_run_timestamp_seconds").empty());
  EXPECT_TRUE(metrics.samples("planomat_task_last_success_timestamp_seconds").empty());
}

// At first only the history is filled: the newest entry, kT3, is the last run, and the newest
// successful one, kT2, the last success. The task without history must have no sample.
TEST_F(MetricsText, LastRunAndLastSuccessTakeTheHistoryThenTheCounts) {
  remember(*tasks_[0], kT1, true);
  remember(*tasks_[0], kT2, true);
  remember(*tasks_[0], kT3, false);

  PrometheusDocument metrics = scrape();
  PrometheusLabels plain = {{"task", "plain"}};
  EXPECT_EQ(metrics.value("planomat_task_last_run_timestamp_seconds", plain), seconds(kT3));
  EXPECT_EQ(metrics.value("planomat_task_last_success_timestamp_seconds", plain), seconds(kT2));
  EXPECT_FALSE(metrics.value("planomat_task_last_run_timestamp_seconds", {{"task", kHostile}}));

  // A counted success moves it on; a later history that holds no success does not undo it.
  WallTime t4 = kT3 + 1h;
  // Counts and history are now fed alike: a success at t4 and an error an hour later. The last run
  // moves to t4 + 1h while the last success stays at t4.
  service().runMetrics->record("plain", ran(Trigger::scheduled, RunOutcome::success, 1s, t4));
  remember(*tasks_[0], t4, true);
  service().runMetrics->record("plain", ran(Trigger::scheduled, RunOutcome::error, 1s, t4 + 1h));
  remember(*tasks_[0], t4 + 1h, false);
  metrics = scrape();
  EXPECT_EQ(metrics.value("planomat_task_last_run_timestamp_seconds", plain), seconds(t4 + 1h));
  EXPECT_EQ(metrics.value("planomat_task_last_success_timestamp_seconds", plain), seconds(t4));
}

// The queue gauge stands before the process's fixed values once a run can wait, and not before.
TEST(MetricsQueue, TheGaugeAppearsOnlyOnceARunCanWait) {
  RunMetrics runs;
  std::vector<TaskPtr> none;
  MetricsSource source{.tasks = none, .runs = runs, .startedAt = {}, .version = "1.2.3", .now = {}};
  auto without = testing::parsePrometheusText(metricsText(source));
  ASSERT_TRUE(without) << without.error();
  EXPECT_FALSE(without->value("planomat_queued_runs"));

  source.queuedRuns = 47;
  auto with = testing::parsePrometheusText(metricsText(source));
  ASSERT_TRUE(with) << with.error();
  EXPECT_EQ(with->value("planomat_queued_runs"), 47);
  ASSERT_GE(with->families.size(), 3u);
  EXPECT_EQ(with->families[with->families.size() - 3].name, "planomat_queued_runs");
}

// A receiver that never answers: every delivery fails at once.
class UnreachableClient final : public platform::WebClient {
 public:
  Result<int> send(const platform::WebRequest&) override { return fail("could not connect"); }
};

TEST_F(MetricsText, CountsDroppedNotificationsOnceAnyAreConfigured) {
  auto queue = std::make_unique<DeliveryQueue>(realEnv(), std::make_unique<UnreachableClient>(),
                                               DeliveryLimits{100, 1, 1s, 1000ms}, nullptr);
  auto notifier = std::make_shared<RunNotifier>(NotifierSettings{}, std::move(queue));
  service().runNotifier = notifier;
  EXPECT_EQ(scrape().value("planomat_notifications_dropped_total"), 0);

  Task& task = *tasks_[0];
  task.PingUrl = "https://monitor.example.org/p";
  RunEntry entry = ran(Trigger::scheduled, RunOutcome::success, 1s, kT1);
  Result<> none;
  platform::EnvironmentVariables nothingAdded;
  notifier->runStarted(task);
  notifier->outcome(FinishedRun{task, entry, nothingAdded, none});
  ASSERT_TRUE(testing::waitUntil([&] { return notifier->dropped() == 2; }));
  EXPECT_EQ(scrape().value("planomat_notifications_dropped_total"), 2);
  EXPECT_NE(text_.find("# TYPE planomat_notifications_dropped_total counter"), std::string::npos);
}

TEST_F(MetricsText, EndsWithTheStartTimeAndTheVersion) {
  PrometheusDocument metrics = scrape();
  // Compared for equality, so the number must be printed with enough digits to read back as the
  // same double.
  EXPECT_EQ(metrics.value("planomat_start_time_seconds"), seconds(service().startedAt.wall));
  auto info = metrics.samples("planomat_build_info");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].value, 1);
  EXPECT_TRUE(std::regex_match(info[0].labels.at("version"), std::regex(R"(\d+\.\d+\.\d+)")))
      << info[0].labels.at("version");
  // The families in the order they must appear. Families without a sample here, such as the
  // next-run one, are listed too, since their header lines are written regardless. A new family
  // has to be added at its place.
  const char* const families[] = {"planomat_runs_total",
                                  "planomat_run_duration_seconds",
                                  "planomat_task_running",
                                  "planomat_task_enabled",
                                  "planomat_task_last_run_timestamp_seconds",
                                  "planomat_task_last_success_timestamp_seconds",
                                  "planomat_task_next_run_timestamp_seconds",
                                  "planomat_start_time_seconds",
                                  "planomat_build_info"};
  // Fatal on a mismatch, so the loop below cannot index past the end of the parsed families.
  ASSERT_EQ(metrics.families.size(), std::size(families));
  for (std::size_t i = 0; i < std::size(families); ++i) {
    EXPECT_EQ(metrics.families[i].name, families[i]);
    EXPECT_FALSE(metrics.families[i].help.empty());
  }
}

}  // namespace
}  // namespace planomat
