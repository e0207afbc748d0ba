#include "core/task.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace planomat {
namespace {

using namespace std::chrono_literals;

struct TimeoutCase {
  std::string text;
  Duration expected;
};

void PrintTo(const TimeoutCase& c, std::ostream* out) { *out << '"' << c.text << '"'; }

class TaskTimeout : public testing::TestWithParam<TimeoutCase> {};

TEST_P(TaskTimeout, GivesTheEffectiveLimit) {
  Task task;
  task.Timeout = GetParam().text;
  EXPECT_EQ(task.timeout().count(), GetParam().expected.count());
}

INSTANTIATE_TEST_SUITE_P(Table, TaskTimeout,
                         testing::Values(TimeoutCase{"", 2h}, TimeoutCase{"0", 2h},
                                         TimeoutCase{"0s", 2h}, TimeoutCase{"abc", 2h},
                                         TimeoutCase{"0.1ns", 2h}, TimeoutCase{"30m", 30min},
                                         TimeoutCase{"1ns", 1ns}, TimeoutCase{"-1s", -1s}));

History historyOf(const Task& task) { return task.history(); }

TimePoint later(TimePoint time, std::chrono::hours by) {
  return TimePoint{time.wall + by, time.mono + by};
}

std::vector<std::string> outputsOf(const History& history) {
  std::vector<std::string> outputs;
  for (const RunEntry& entry : *history) outputs.push_back(*entry.Output);
  return outputs;
}

class TaskHistory : public testing::Test {
 protected:
  void appendRuns(int first, int count) {
    for (int run = first; run < first + count; ++run) {
      task.appendLog(makeRunEntry(TimePoint::now(), Trigger::scheduled, RunOutcome::success, 1ms,
                                  "run " + std::to_string(run)));
    }
  }

  Task task;
};

TEST_F(TaskHistory, IsNullUntilTheFirstEntry) { EXPECT_EQ(historyOf(task), nullptr); }

TEST_F(TaskHistory, StoresTheGivenValuesInOneEntry) {
  TimePoint started = TimePoint::now();
  task.appendLog(makeRunEntry(started, Trigger::manual, RunOutcome::timeout, 1500ms, "out\xff"));

  History history = historyOf(task);
  ASSERT_EQ(history->size(), 1u);
  const RunEntry& entry = history->front();
  EXPECT_EQ(entry.Time.wall, started.wall);
  EXPECT_EQ(entry.Time.mono, started.mono);
  EXPECT_EQ(entry.Trigger, Trigger::manual);
  EXPECT_EQ(entry.Outcome, RunOutcome::timeout);
  EXPECT_TRUE(entry.manual());
  EXPECT_FALSE(entry.success());
  EXPECT_EQ(entry.Duration, 1500ms);
  EXPECT_EQ(*entry.Output, "out\xff");
}

TEST_F(TaskHistory, KeepsTheNewestFirst) {
  appendRuns(1, 3);
  EXPECT_EQ(outputsOf(historyOf(task)), (std::vector<std::string>{"run 3", "run 2", "run 1"}));
}

TEST_F(TaskHistory, The201stEntryPushesOutTheOldest) {
  appendRuns(1, 201);
  History history = historyOf(task);
  ASSERT_EQ(history->size(), 200u);
  EXPECT_EQ(*history->front().Output, "run 201");
  EXPECT_EQ(*history->back().Output, "run 2");
}

TEST_F(TaskHistory, ZeroLimitStandsForTwoHundred) {
  task.setMaxLogs(0);
  appendRuns(1, 205);
  EXPECT_EQ(task.maxLogs(), 200);
  EXPECT_EQ(task.history()->size(), 200u);
}

TEST_F(TaskHistory, SmallerLimitCutsToIt) {
  task.setMaxLogs(2);
  appendRuns(1, 3);
  EXPECT_EQ(outputsOf(historyOf(task)), (std::vector<std::string>{"run 3", "run 2"}));
}

TEST_F(TaskHistory, CopiedListIsUnchangedByLaterAppends) {
  appendRuns(1, 2);
  History before = historyOf(task);
  appendRuns(3, 200);
  EXPECT_EQ(outputsOf(before), (std::vector<std::string>{"run 2", "run 1"}));
}

TEST_F(TaskHistory, SharesOutputTextsBetweenLists) {
  appendRuns(1, 1);
  History before = historyOf(task);
  appendRuns(2, 1);
  History after = historyOf(task);
  EXPECT_EQ(after->at(1).Output.get(), before->at(0).Output.get());
}

TEST_F(TaskHistory, ConcurrentAppendsLoseNoEntry) {
  std::vector<std::thread> writers;
  for (int writer = 0; writer < 4; ++writer) {
    writers.emplace_back([this, writer] { appendRuns(writer * 25, 25); });
  }
  for (auto& thread : writers) thread.join();
  EXPECT_EQ(historyOf(task)->size(), 100u);
}

TEST(RunEntry, OnlyTheSuccessOutcomeCountsAsSuccess) {
  for (RunOutcome outcome : {RunOutcome::success, RunOutcome::error, RunOutcome::timeout,
                             RunOutcome::cancelled, RunOutcome::missing}) {
    RunEntry entry = makeRunEntry(TimePoint::now(), Trigger::scheduled, outcome, 0ns, "");
    EXPECT_EQ(entry.success(), outcome == RunOutcome::success) << static_cast<int>(outcome);
    EXPECT_FALSE(entry.manual());
  }
}

TEST(TaskSnapshots, CopyTheFieldsAsTheyStand) {
  Task task;
  task.Name = "n";
  task.Path = "p.ps1";
  task.Timeout = "5m";
  task.setSchedule("1h", true);
  auto run = task.tryBeginRun();
  ASSERT_TRUE(run);
  EXPECT_FALSE(task.tryBeginRun()) << "one run at a time";
  TimePoint due = later(TimePoint::now(), 1h);
  task.rearm([&](const TaskSchedule& schedule) {
    EXPECT_EQ(schedule.interval, "1h");
    EXPECT_TRUE(schedule.enabled);
    return std::optional<Arming>(Arming{due, realTimer(1h, [] {})});
  });
  task.appendLog(makeRunEntry(TimePoint::now(), Trigger::manual, RunOutcome::success, 1ms, "x"));

  TaskSettings settings = task.settings();
  EXPECT_EQ(settings.Name, "n");
  EXPECT_EQ(settings.Path, "p.ps1");
  EXPECT_EQ(settings.Interval, "1h");
  EXPECT_TRUE(settings.Enabled);
  EXPECT_EQ(settings.Timeout, "5m");

  TaskStatus status = task.snapshot(TimePoint::now());
  EXPECT_EQ(status.name, "n");
  EXPECT_TRUE(status.enabled);
  EXPECT_TRUE(status.running);
  EXPECT_EQ(status.nextRun.mono, due.mono);
  EXPECT_TRUE(status.armed);
  EXPECT_EQ(status.history, task.history());
  task.disarm();
}

// A timer starts a run at nextRun only while the task is enabled, armed and that time lies
// ahead; a disarmed task keeps its last nextRun.
TEST(TaskSnapshots, ArmedOnlyWhileAnArmedTimerLiesAheadOfNow) {
  Task task;
  task.setSchedule("1h", true);
  TimePoint now = TimePoint::now();
  TimePoint due = later(now, 1h);
  task.rearm([&](const TaskSchedule&) {
    return std::optional<Arming>(Arming{due, realTimer(1h, [] {})});
  });
  EXPECT_TRUE(task.snapshot(now).armed);
  EXPECT_FALSE(task.snapshot(due).armed) << "fired: the next one is not planned yet";
  task.setEnabled(false);
  EXPECT_FALSE(task.snapshot(now).armed) << "switched off";
  task.setEnabled(true);
  task.rearm([](const TaskSchedule&) { return std::optional<Arming>(); });
  TaskStatus disarmed = task.snapshot(now);
  EXPECT_FALSE(disarmed.armed);
  EXPECT_EQ(disarmed.nextRun.mono, due.mono) << "a disarmed task keeps its last due time";
}

TEST(TaskRuns, AnEndedTicketLeavesTheTaskIdleWithoutCancelHandleOrOutput) {
  Task task;
  {
    auto run = task.tryBeginRun();
    ASSERT_TRUE(run);
    run->publishCancel([] {});
    run->publishOutput(std::make_shared<ScriptOutput>(), TimePoint::now());
    EXPECT_TRUE(task.running());
    EXPECT_TRUE(task.cancelHandle());
    EXPECT_TRUE(task.liveOutput());
  }
  EXPECT_FALSE(task.running());
  EXPECT_FALSE(task.cancelHandle());
  EXPECT_FALSE(task.liveOutput());
  EXPECT_TRUE(task.tryBeginRun()) << "the next run may begin";
}

TEST(TaskLiveOutput, IsNoneWithoutAProcessAndACopyWhileOneRuns) {
  Task task;
  EXPECT_FALSE(task.liveOutput());

  auto output = std::make_shared<ScriptOutput>();
  output->append("erste Zeile\n");
  TimePoint started = TimePoint::now();
  auto run = task.tryBeginRun();
  ASSERT_TRUE(run);
  run->publishOutput(output, started);
  auto live = task.liveOutput();
  ASSERT_TRUE(live);
  EXPECT_EQ(live->started.mono, started.mono);
  EXPECT_EQ(live->output.text, "erste Zeile\n");
  output->append("zweite\n");
  EXPECT_EQ(live->output.text, "erste Zeile\n") << "the copy must not change with the run";
  EXPECT_EQ(task.liveOutput(live->output.size)->output.text, "zweite\n");
}

}  // namespace
}  // namespace planomat
