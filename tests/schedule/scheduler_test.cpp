#include "schedule/scheduler.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "run/script_runner.hpp"
#include "support/manual_env.hpp"
#include "support/scratch_directory.hpp"
#include "support/test_service.hpp"

namespace planomat {
namespace {

using namespace std::chrono_literals;
using testing::Gate;
using testing::ProcessCall;

using testing::ScriptedProcess;

std::size_t entryCount(const TaskPtr& task) {
  History history = task->history();
  return history ? history->size() : 0;
}

// The entry's end on the monotonic clock.
std::chrono::steady_clock::time_point endOf(const RunEntry& entry) {
  return entry.Time.mono + entry.Duration;
}

// Tasks on the manual clock whose runs are scripted per task; a task's script file exists, as
// the runner looks for it, and stays empty.
class SchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.scriptProcesses([this](const ProcessCall& call) {
      std::string name = std::filesystem::path(call.arguments.back()).stem().string();
      auto run = runs_.find(name);
      return run == runs_.end() ? Result<>{} : run->second(call);
    });
  }

  void TearDown() override {
    for (const TaskPtr& task : tasks_) scheduler().setInterval(task, "", false);
  }

  // `run` stands for each of the task's runs; set before the first.
  TaskPtr makeTask(const std::string& name, std::string interval, bool enabled,
                   ScriptedProcess run = {}) {
    scripts_.writeText(name + ".ps1", "");
    if (run) runs_[name] = std::move(run);
    tasks_.push_back(testing::makeTask(name, name + ".ps1", std::move(interval), enabled));
    return tasks_.back();
  }

  // A run that writes a line and takes `duration`.
  ScriptedProcess taking(Duration duration) {
    return [this, duration](const ProcessCall& call) {
      call.output.append("x\n");
      env_.advance(duration);
      return Result<>{};
    };
  }

  // A run that waits at the gate the first time, then takes `duration`; later runs take it too.
  ScriptedProcess waitingOnce(Gate& gate, Duration duration) {
    return [this, &gate, duration, first = std::make_shared<std::once_flag>()](const ProcessCall&) {
      std::call_once(*first, [&] { gate.pass(); });
      env_.advance(duration);
      return Result<>{};
    };
  }

  // Moves the clock on a thread of its own, for a run that the test holds at a gate.
  std::jthread advancingAside(Duration span) {
    return std::jthread([this, span] { env_.advance(span); });
  }

  TimePoint nextRunOf(const TaskPtr& task) const { return task->snapshot(env_.now()).nextRun; }
  bool isArmed(const TaskPtr& task) const { return task->snapshot(env_.now()).armed; }

  Scheduler scheduler() { return Scheduler(env_, runner_); }
  const ScriptRunner& runner() const { return *runner_; }

  testing::ManualEnv env_;  // first: the tasks' timers and the runner refer to it

 private:
  testing::ScratchDirectory scripts_{"scheduler-test"};
  std::map<std::string, ScriptedProcess> runs_;  // read by runs, written before them
  std::shared_ptr<const ScriptRunner> runner_ =
      std::make_shared<ScriptRunner>(env_, scripts_.path());
  std::vector<TaskPtr> tasks_;
};

TEST_F(SchedulerTest, FirstRunComesOneIntervalAfterArmingNeverAtOnce) {
  TaskPtr task = makeTask("first", "300ms", true);
  TimePoint armed = env_.now();
  scheduler().scheduleNext(task);

  TimePoint due = nextRunOf(task);
  EXPECT_EQ(due.wall, armed.wall + 300ms);
  EXPECT_EQ(due.mono, armed.mono + 300ms);
  EXPECT_TRUE(isArmed(task));

  env_.advance(300ms - 1ns);
  EXPECT_EQ(entryCount(task), 0u);

  env_.advance(1ns);
  ASSERT_EQ(entryCount(task), 1u);
  const RunEntry& entry = task->history()->front();
  EXPECT_FALSE(entry.manual());
  EXPECT_TRUE(entry.success()) << *entry.Output;
  EXPECT_EQ(entry.Time.mono, armed.mono + 300ms);
}

TEST_F(SchedulerTest, RunsStartOneIntervalAfterThePreviousRunEnded) {
  TaskPtr task = makeTask("cadence", "200ms", true, taking(300ms));
  scheduler().scheduleNext(task);

  // Three rounds of 200 ms waiting and 300 ms running.
  env_.advance(1500ms);
  History history = task->history();  // newest first
  ASSERT_EQ(entryCount(task), 3u);
  for (std::size_t newer = 0; newer + 1 < history->size(); ++newer) {
    const RunEntry& previous = (*history)[newer + 1];
    const RunEntry& next = (*history)[newer];
    EXPECT_EQ(previous.Duration, 300ms);
    EXPECT_EQ(next.Time.mono - endOf(previous), 200ms) << "runs overlap or come too soon";
  }
  EXPECT_EQ(nextRunOf(task).mono, endOf(history->front()) + 200ms);
}

TEST_F(SchedulerTest, FiringDuringAManualRunIsSkippedAndRetriedOneIntervalLater) {
  Gate gate;
  TaskPtr task = makeTask("skipped", "300ms", true, waitingOnce(gate, Duration::zero()));
  std::jthread manual([&] { (void)runner().run(*task, Trigger::manual); });
  ASSERT_TRUE(gate.waitForArrivals(1));
  TimePoint armed = env_.now();
  scheduler().scheduleNext(task);

  env_.advance(300ms);
  EXPECT_EQ(entryCount(task), 0u) << "the refused firing left an entry";
  EXPECT_EQ(nextRunOf(task).mono, armed.mono + 600ms) << "the skipped run was not postponed";
  gate.open();
  manual.join();
  ASSERT_EQ(entryCount(task), 1u);
  EXPECT_TRUE(task->history()->front().manual());

  env_.advance(300ms);
  ASSERT_EQ(entryCount(task), 2u);
  const RunEntry& scheduled = task->history()->front();
  EXPECT_FALSE(scheduled.manual());
  EXPECT_EQ(scheduled.Time.mono, armed.mono + 600ms);
}

TEST_F(SchedulerTest, ChangeDuringARunArmsAtOnceThenTheRunsEndDecides) {
  Gate gate;
  TaskPtr task = makeTask("changed", "100ms", true, waitingOnce(gate, 400ms));
  scheduler().scheduleNext(task);
  std::jthread advancing = advancingAside(100ms);
  ASSERT_TRUE(gate.waitForArrivals(1));

  TimePoint changed = env_.now();
  scheduler().setInterval(task, "1s", true);
  TimePoint dueAfterChange = nextRunOf(task);
  EXPECT_EQ(dueAfterChange.mono, changed.mono + 1s);

  gate.open();
  advancing.join();
  ASSERT_EQ(entryCount(task), 1u);
  auto firstEnd = endOf(task->history()->front());
  EXPECT_EQ(nextRunOf(task).mono, firstEnd + 1s) << "the run's end did not arm the next run";
  EXPECT_GT(nextRunOf(task).mono, dueAfterChange.mono);

  env_.advance(1s);
  ASSERT_EQ(entryCount(task), 2u);
  EXPECT_EQ(task->history()->front().Time.mono, firstEnd + 1s)
      << "the timer armed by the change was not replaced";
}

TEST_F(SchedulerTest, SwitchingOffDuringARunLetsItFinishWithoutAFollowUp) {
  Gate gate;
  TaskPtr task = makeTask("switched", "100ms", true, waitingOnce(gate, 300ms));
  scheduler().scheduleNext(task);
  TimePoint due = nextRunOf(task);
  std::jthread advancing = advancingAside(100ms);
  ASSERT_TRUE(gate.waitForArrivals(1));

  scheduler().setInterval(task, "100ms", false);
  EXPECT_FALSE(isArmed(task));

  gate.open();
  advancing.join();
  EXPECT_EQ(entryCount(task), 1u);
  env_.advance(1min);
  EXPECT_EQ(entryCount(task), 1u);
  EXPECT_FALSE(isArmed(task));
  EXPECT_EQ(env_.pendingTimers(), 0u);
  EXPECT_EQ(nextRunOf(task).wall, due.wall);
}

TEST_F(SchedulerTest, ReArmingStopsTheOldTimer) {
  TaskPtr task = makeTask("rearmed", "150ms", true);
  scheduler().scheduleNext(task);
  env_.advance(100ms);
  TimePoint changed = env_.now();
  scheduler().setInterval(task, "10m", true);

  EXPECT_EQ(nextRunOf(task).wall, changed.wall + 10min);
  env_.advance(10min - 1ns);
  EXPECT_EQ(entryCount(task), 0u);
  EXPECT_TRUE(isArmed(task));
  env_.advance(1ns);
  EXPECT_EQ(entryCount(task), 1u);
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
    tasks.push_back(makeTask("disarmed" + std::to_string(i), "150ms", true));
    scheduler().scheduleNext(tasks.back());
    dueTimes.push_back(nextRunOf(tasks.back()));
  }
  for (std::size_t i = 0; i < changes.size(); ++i) {
    scheduler().setInterval(tasks[i], changes[i].interval, changes[i].enabled);
  }

  env_.advance(1min);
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
  EXPECT_EQ(env_.processStarts(), 0u);
}

TEST_F(SchedulerTest, SwitchingKeepsTheIntervalAndArmsOrDisarms) {
  TaskPtr task = makeTask("switched", "10m", false);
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
    tasks.push_back(makeTask(name, rows[i].interval, rows[i].enabled));
  }

  TimePoint before = env_.now();
  scheduler().scheduleAtStartup(tasks);

  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE("interval \"" + rows[i].interval + "\", enabled " +
                 std::to_string(rows[i].enabled));
    EXPECT_EQ(isArmed(tasks[i]), rows[i].armed);
    TimePoint due = nextRunOf(tasks[i]);
    if (rows[i].armed) {
      Duration interval = rows[i].interval == "5m" ? Duration(5min) : Duration(1h);
      EXPECT_EQ(due.wall, before.wall + interval);
    } else {
      EXPECT_TRUE(due.isZero());
    }
  }
  env_.advance(Duration::zero());
  for (const TaskPtr& task : tasks) EXPECT_EQ(entryCount(task), 0u) << "ran at once";
  EXPECT_EQ(env_.nextDue(), Duration(5min));
}

// A calendar timer wakes at least once a minute and compares the wall clock with its slot: a
// firing before the slot only arms again, from the wall clock as it then reads.
TEST_F(SchedulerTest, ACalendarTimerRunsAtItsSlotByTheWallClock) {
  struct Case {
    std::string name;
    Duration wallChange;  // before the first firing, a minute in
    std::size_t runsAtTheFirstFiring;
    Duration nextSlotFromStart;  // on the wall clock, after the first firing
  };
  // From 09:00:00 the slots of "*/5 * * * *" are 09:05, 09:10, ...
  const std::vector<Case> cases = {
      {"clock unchanged", Duration::zero(), 0, 5min},
      {"clock set back an hour", -1h, 0, -55min},
      {"clock set on past the slot", 10min, 1, 15min},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ManualEnv env;
    testing::ScratchDirectory scripts("scheduler-test");
    scripts.writeText("slot.ps1", "");
    auto runner = std::make_shared<ScriptRunner>(env, scripts.path());
    Scheduler scheduler(env, runner);
    TaskPtr task = testing::makeTask("slot", "slot.ps1", "*/5 * * * *", true);
    TimePoint start = env.now();

    scheduler.scheduleNext(task);
    EXPECT_EQ(task->snapshot(env.now()).nextRun.wall, start.wall + 5min);
    EXPECT_EQ(env.nextDue(), Duration(1min)) << "a calendar timer wakes within a minute";

    env.shiftWallClock(c.wallChange);
    env.advance(1min);
    EXPECT_EQ(entryCount(task), c.runsAtTheFirstFiring);
    EXPECT_EQ(task->snapshot(env.now()).nextRun.wall, start.wall + c.nextSlotFromStart);
    EXPECT_EQ(env.pendingTimers(), 1u) << "the firing armed no timer";
    scheduler.setEnabled(task, false);
  }
}

TEST_F(SchedulerTest, ACalendarScheduleRunsAtEachSlotOnce) {
  TaskPtr task = makeTask("slots", "*/5 * * * *", true, taking(30s));
  TimePoint start = env_.now();
  scheduler().scheduleNext(task);

  env_.advance(16min);
  History history = task->history();
  ASSERT_EQ(entryCount(task), 3u) << "four minutes of early firings each, then one run a slot";
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*history)[2 - i].Time.wall, start.wall + (i + 1) * 5min) << "run " << i;
  }
  EXPECT_EQ(nextRunOf(task).wall, start.wall + 20min);
}

}  // namespace
}  // namespace planomat
