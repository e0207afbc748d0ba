#include "schedule/scheduler.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "run/script_runner.hpp"
#include "support/scoped_environment.hpp"
#include "support/scratch_directory.hpp"
#include "support/test_service.hpp"
#include "support/wait.hpp"

namespace planomat {
namespace {

using namespace std::chrono_literals;
using testing::waitUntil;

const std::string kQuickScript = "Write-Output 'x'\n";

std::string sleepingScript(int milliseconds) {
  return "Start-Sleep -Milliseconds " + std::to_string(milliseconds) + "\n";
}

History historyOf(const TaskPtr& task) { return task->history(); }

std::size_t entryCount(const TaskPtr& task) {
  History history = historyOf(task);
  return history ? history->size() : 0;
}

TimePoint nextRunOf(const TaskPtr& task) { return task->snapshot(TimePoint::now()).nextRun; }

bool isArmed(const TaskPtr& task) { return task->snapshot(TimePoint::now()).armed; }

bool isRunning(const TaskPtr& task) { return task->running(); }

// The entry's end on the monotonic clock.
std::chrono::steady_clock::time_point endOf(const RunEntry& entry) {
  return entry.Time.mono + entry.Duration;
}

// Tasks whose scripts live in a scratch directory, run by the stand-in interpreter.
class SchedulerTest : public ::testing::Test {
 protected:
  // Before any run thread exists.
  static void SetUpTestSuite() { testing::useStandInInterpreter(); }

  void TearDown() override {
    // Ends every chain, then waits for runs already under way.
    for (const TaskPtr& task : tasks_) scheduler().setInterval(task, "", false);
    for (const TaskPtr& task : tasks_) waitUntil([&] { return !isRunning(task); }, 5s);
  }

  TaskPtr makeTask(const std::string& name, const std::string& script, std::string interval,
                   bool enabled) {
    scripts_.writeText(name + ".ps1", script);
    tasks_.push_back(testing::makeTask(name, name + ".ps1", std::move(interval), enabled));
    return tasks_.back();
  }

  Scheduler scheduler() const { return Scheduler(runner_); }
  const ScriptRunner& runner() const { return *runner_; }

 private:
  testing::ScratchDirectory scripts_{"scheduler-test"};
  std::shared_ptr<const ScriptRunner> runner_ = std::make_shared<ScriptRunner>(scripts_.path());
  std::vector<TaskPtr> tasks_;
};

TEST_F(SchedulerTest, FirstRunComesOneIntervalAfterArmingNeverAtOnce) {
  TaskPtr task = makeTask("first", kQuickScript, "300ms", true);
  TimePoint before = TimePoint::now();
  scheduler().scheduleNext(task);
  TimePoint after = TimePoint::now();

  TimePoint due = nextRunOf(task);
  EXPECT_GE(due.wall, before.wall + 300ms);
  EXPECT_LE(due.wall, after.wall + 300ms);
  EXPECT_TRUE(isArmed(task));

  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(entryCount(task), 0u);

  ASSERT_TRUE(waitUntil([&] { return entryCount(task) == 1; }));
  const RunEntry& entry = historyOf(task)->front();
  EXPECT_FALSE(entry.manual());
  EXPECT_TRUE(entry.success()) << *entry.Output;
  EXPECT_GE(entry.Time.mono - before.mono, 300ms);
  EXPECT_LT(entry.Time.mono - before.mono, 1500ms);
}

TEST_F(SchedulerTest, RunsStartOneIntervalAfterThePreviousRunEnded) {
  TaskPtr task = makeTask("cadence", sleepingScript(300), "200ms", true);
  scheduler().scheduleNext(task);

  ASSERT_TRUE(waitUntil([&] { return entryCount(task) >= 3; }, 5s));
  History history = historyOf(task);  // newest first
  for (std::size_t newer = 0; newer + 1 < 3; ++newer) {
    const RunEntry& previous = (*history)[newer + 1];
    const RunEntry& next = (*history)[newer];
    EXPECT_GE(previous.Duration, 300ms);
    EXPECT_GE(next.Time.mono - endOf(previous), 200ms) << "runs overlap or come too soon";
    EXPECT_LT(next.Time.mono - endOf(previous), 800ms);
  }
}

TEST_F(SchedulerTest, FiringDuringAManualRunIsSkippedAndRetriedOneIntervalLater) {
  TaskPtr task = makeTask("skipped", sleepingScript(500), "300ms", true);
  std::jthread manual([&] { (void)runner().run(*task, Trigger::manual); });
  ASSERT_TRUE(waitUntil([&] { return isRunning(task); }));
  auto armed = std::chrono::steady_clock::now();
  scheduler().scheduleNext(task);

  manual.join();
  ASSERT_EQ(entryCount(task), 1u) << "the refused firing left an entry";
  EXPECT_TRUE(historyOf(task)->front().manual());

  ASSERT_TRUE(waitUntil([&] { return entryCount(task) == 2; }));
  const RunEntry& scheduled = historyOf(task)->front();
  EXPECT_FALSE(scheduled.manual());
  EXPECT_GE(scheduled.Time.mono - armed, 600ms) << "the skipped run was postponed, not skipped";
  EXPECT_LT(scheduled.Time.mono - armed, 1500ms);
}

TEST_F(SchedulerTest, ChangeDuringARunArmsAtOnceThenTheRunsEndDecides) {
  TaskPtr task = makeTask("changed", sleepingScript(400), "100ms", true);
  scheduler().scheduleNext(task);
  ASSERT_TRUE(waitUntil([&] { return isRunning(task); }));

  TimePoint changed = TimePoint::now();
  scheduler().setInterval(task, "1s", true);
  TimePoint dueAfterChange = nextRunOf(task);
  EXPECT_GE(dueAfterChange.mono, changed.mono + 1s);
  EXPECT_LT(dueAfterChange.mono, changed.mono + 1s + 100ms);

  // The run's end arms the next run a moment after the task shows it as ended.
  ASSERT_TRUE(waitUntil([&] {
    return entryCount(task) == 1 && !isRunning(task) && nextRunOf(task).mono != dueAfterChange.mono;
  })) << "the run's end armed nothing";
  auto firstEnd = endOf(historyOf(task)->front());
  EXPECT_GT(nextRunOf(task).mono, dueAfterChange.mono);
  EXPECT_GE(nextRunOf(task).mono, firstEnd + 1s);

  ASSERT_TRUE(waitUntil([&] { return entryCount(task) == 2; }));
  EXPECT_EQ(entryCount(task), 2u) << "the timer armed by the change was not replaced";
  EXPECT_GE(historyOf(task)->front().Time.mono - firstEnd, 1s);
}

TEST_F(SchedulerTest, SwitchingOffDuringARunLetsItFinishWithoutAFollowUp) {
  TaskPtr task = makeTask("switched", sleepingScript(300), "100ms", true);
  scheduler().scheduleNext(task);
  TimePoint due = nextRunOf(task);
  ASSERT_TRUE(waitUntil([&] { return isRunning(task); }));

  scheduler().setInterval(task, "100ms", false);
  EXPECT_FALSE(isArmed(task));

  ASSERT_TRUE(waitUntil([&] { return entryCount(task) == 1 && !isRunning(task); }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(entryCount(task), 1u);
  EXPECT_FALSE(isArmed(task));
  EXPECT_EQ(nextRunOf(task).wall, due.wall);
}

TEST_F(SchedulerTest, ReArmingStopsTheOldTimer) {
  TaskPtr task = makeTask("rearmed", kQuickScript, "150ms", true);
  scheduler().scheduleNext(task);
  TimePoint before = TimePoint::now();
  scheduler().setInterval(task, "10m", true);

  EXPECT_GE(nextRunOf(task).wall, before.wall + 10min);
  EXPECT_LT(nextRunOf(task).wall, before.wall + 10min + 1s);
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(entryCount(task), 0u);
  EXPECT_TRUE(isArmed(task));
}

TEST_F(SchedulerTest, DisarmingKeepsNextRunAndStoresTheSettingsVerbatim) {
  struct Change {
    std::string interval;
    bool enabled;
  };
  const std::vector<Change> changes = {
      {"150ms", false}, {"", true}, {"0", true}, {"abc", true}, {"-5m", true}};

  std::vector<TaskPtr> tasks;
  std::vector<TimePoint> dueTimes;
  for (std::size_t i = 0; i < changes.size(); ++i) {
    tasks.push_back(makeTask("disarmed" + std::to_string(i), kQuickScript, "150ms", true));
    scheduler().scheduleNext(tasks.back());
    dueTimes.push_back(nextRunOf(tasks.back()));
  }
  for (std::size_t i = 0; i < changes.size(); ++i) {
    scheduler().setInterval(tasks[i], changes[i].interval, changes[i].enabled);
  }

  std::this_thread::sleep_for(400ms);
  for (std::size_t i = 0; i < changes.size(); ++i) {
    SCOPED_TRACE("interval \"" + changes[i].interval + "\", enabled " +
                 std::to_string(changes[i].enabled));
    EXPECT_FALSE(isArmed(tasks[i]));
    EXPECT_EQ(entryCount(tasks[i]), 0u);
    EXPECT_EQ(nextRunOf(tasks[i]).wall, dueTimes[i].wall);
    TaskSchedule schedule = tasks[i]->schedule();
    EXPECT_EQ(schedule.interval, changes[i].interval);
    EXPECT_EQ(schedule.enabled, changes[i].enabled);
  }
}

TEST_F(SchedulerTest, SwitchingKeepsTheIntervalAndArmsOrDisarms) {
  TaskPtr task = makeTask("switched", kQuickScript, "10m", false);
  scheduler().setEnabled(task, true);
  EXPECT_TRUE(isArmed(task));
  TimePoint due = nextRunOf(task);
  EXPECT_FALSE(due.isZero());

  scheduler().setEnabled(task, false);
  EXPECT_FALSE(isArmed(task));
  EXPECT_EQ(nextRunOf(task).wall, due.wall);
  TaskSettings settings = task->settings();
  EXPECT_EQ(settings.Interval, "10m");
  EXPECT_FALSE(settings.Enabled);
}

TEST_F(SchedulerTest, StartUpArmsOnlyEnabledTasksWithAPositiveInterval) {
  struct Row {
    std::string interval;
    bool enabled;
    bool armed;
  };
  const std::vector<Row> rows = {{"5m", true, true},   {"0s", true, false}, {"-5m", true, false},
                                 {"abc", true, false}, {"", true, false},   {"5m", false, false},
                                 {"1h", true, true}};
  std::vector<TaskPtr> tasks;
  // The two armed rows share one name: each is scheduled by its own settings.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    std::string name = rows[i].armed ? "same" : "row" + std::to_string(i);
    tasks.push_back(makeTask(name, kQuickScript, rows[i].interval, rows[i].enabled));
  }

  TimePoint before = TimePoint::now();
  scheduler().scheduleAtStartup(tasks);

  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE("interval \"" + rows[i].interval + "\", enabled " +
                 std::to_string(rows[i].enabled));
    EXPECT_EQ(isArmed(tasks[i]), rows[i].armed);
    TimePoint due = nextRunOf(tasks[i]);
    if (rows[i].armed) {
      Duration interval = rows[i].interval == "5m" ? Duration(5min) : Duration(1h);
      EXPECT_GE(due.wall, before.wall + interval);
      EXPECT_LT(due.wall, before.wall + interval + 1s);
    } else {
      EXPECT_TRUE(due.isZero());
    }
  }
  std::this_thread::sleep_for(100ms);
  for (const TaskPtr& task : tasks) EXPECT_EQ(entryCount(task), 0u) << "ran at once";
}

}  // namespace
}  // namespace planomat
