#include "run/run_dispatcher.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/manual_env.hpp"
#include "support/scratch_directory.hpp"
#include "support/test_service.hpp"

namespace planomat {
namespace {

using namespace std::chrono_literals;
using testing::Gate;
using testing::ProcessCall;
using testing::ScriptedProcess;

std::vector<RunEntry> oldestFirst(const Task& task) {
  History history = task.history();
  std::vector<RunEntry> entries = history ? *history : std::vector<RunEntry>{};
  std::reverse(entries.begin(), entries.end());
  return entries;
}

// Ends as a killed process does once its deadline has ended, else with exit code 0.
Result<> exitAtTheEnd(const ProcessCall& call) {
  return call.deadline.end() ? fail("exit status 1") : Result<>{};
}

// A service on the manual clock whose runs are scripted per task; each task's script file
// exists and stays empty. Every start is recorded with its task and the clock's reading.
class RunPolicies : public ::testing::Test {
 protected:
  struct Start {
    std::string task;
    TimePoint at;
  };

  void SetUp() override {
    env_.scriptProcesses([this](const ProcessCall& call) {
      std::string name = std::filesystem::path(call.arguments.back()).stem().string();
      ScriptedProcess run;
      {
        MutexLock lock(mutex_);
        starts_.push_back({name, env_.now()});
        auto found = runs_.find(name);
        if (found != runs_.end()) run = found->second;
      }
      return run ? run(call) : Result<>{};
    });
  }

  void TearDown() override {
    if (!service_) return;
    for (const TaskPtr& task : *service().loaded.config.Tasks) {
      service().scheduler.setInterval(task, "", false);
    }
  }

  TaskPtr task(const std::string& name, ScriptedProcess run = {}, std::string interval = "",
               bool enabled = false) {
    scratch_.writeText(name + ".ps1", "");
    if (run) runs_[name] = std::move(run);
    return testing::makeTask(name, name + ".ps1", std::move(interval), enabled);
  }

  void start(std::vector<TaskPtr> tasks, std::optional<std::int64_t> limit = std::nullopt) {
    testing::TestSetup setup;
    setup.tasks = std::move(tasks);
    setup.scriptsDir = scratch_.path();
    setup.env = &env_;
    setup.maxConcurrentRuns = limit;
    service_.emplace(setup);
  }

  Service& service() { return service_->service; }
  TaskPtr named(const std::string& name) { return service().findTask(name); }
  RunDispatcher& dispatcher() { return *service().dispatcher; }

  // A manual start through the one decision, run on this thread when it may start now.
  StartDecision startNow(const std::string& name) {
    ManualStart start = dispatcher().startManual(named(name));
    if (start.permit) (void)dispatcher().run(std::move(*start.permit));
    return start.decision;
  }

  std::vector<Start> starts() {
    MutexLock lock(mutex_);
    return starts_;
  }

  std::vector<Start> startsOf(const std::string& name) {
    std::vector<Start> of;
    for (const Start& s : starts()) {
      if (s.task == name) of.push_back(s);
    }
    return of;
  }

  testing::ManualEnv env_;  // first: the service refers to it
  testing::ScratchDirectory scratch_{"policy-test"};
  std::map<std::string, ScriptedProcess> runs_;  // read by runs, written before them
  std::optional<testing::TestService> service_;
  Mutex mutex_;
  std::vector<Start> starts_ GUARDED_BY(mutex_);
};

// ---- retries ----

enum class Ending { ok, error, timeout, cancel };

struct RetryCase {
  const char* name;
  std::int64_t count;
  std::string delay;
  double backoff;
  std::vector<Ending> endings;  // per attempt; the last one repeats
  bool missing = false;
  std::vector<Duration> waits;  // between the end of an attempt and the next start
  bool notified = false;        // on_failure ran, once, after the last attempt
};

void PrintTo(const RetryCase& c, std::ostream* out) { *out << c.name; }

class Retries : public RunPolicies, public ::testing::WithParamInterface<RetryCase> {
 protected:
  // Each attempt takes one second and ends as the case says.
  ScriptedProcess attempts() {
    return [this, attempt = std::make_shared<std::size_t>(0)](const ProcessCall& call) -> Result<> {
      const std::vector<Ending>& endings = GetParam().endings;
      Ending ending = endings[std::min(*attempt, endings.size() - 1)];
      ++*attempt;
      switch (ending) {
        case Ending::ok:
          env_.advance(1s);
          return Result<>{};
        case Ending::error:
          env_.advance(1s);
          return fail("exit status 2");
        case Ending::timeout:
          env_.advance(call.deadline.expiry() - env_.now().mono);
          return exitAtTheEnd(call);
        case Ending::cancel:
          named("Backup")->cancelHandle()();
          return exitAtTheEnd(call);
      }
      return Result<>{};
    };
  }
};

TEST_P(Retries, StartsAgainAfterTheDelayAndNotifiesOnlyAfterTheLastAttempt) {
  const RetryCase& c = GetParam();
  TaskPtr backup = task("Backup", attempts());
  backup->Timeout = "1m";
  backup->OnFailure = "Melden";
  backup->Policy.Retries = RetrySettings{c.count, c.delay, c.backoff};
  if (c.missing) backup->Path = "fehlt.ps1";
  start({backup, task("Melden")});

  EXPECT_EQ(startNow("Backup"), StartDecision::started);
  env_.advance(24h);

  std::vector<RunEntry> entries = oldestFirst(*backup);
  ASSERT_EQ(entries.size(), c.waits.size() + 1);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE("attempt " + std::to_string(i + 1));
    int expected = c.count > 0 ? static_cast<int>(i + 1) : 0;
    EXPECT_EQ(entries[i].Attempt, expected);
    EXPECT_EQ(entries[i].Trigger, i == 0 ? Trigger::manual : Trigger::scheduled);
    std::string marker =
        "[Versuch " + std::to_string(i + 1) + " von " + std::to_string(c.count + 1) + "]";
    EXPECT_EQ(entries[i].Output->ends_with(marker), c.count > 0) << *entries[i].Output;
    if (i == 0) continue;
    const RunEntry& before = entries[i - 1];
    EXPECT_EQ(entries[i].Time.mono - (before.Time.mono + before.Duration), c.waits[i - 1]);
  }
  EXPECT_EQ(startsOf("Melden").size(), c.notified ? 1u : 0u);
  if (c.notified) {
    // The notification came after the last attempt, not after the first failure.
    EXPECT_GE(startsOf("Melden")[0].at.mono, entries.back().Time.mono);
  }
  EXPECT_FALSE(backup->snapshot(env_.now()).waiting);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Retries,
    ::testing::Values(
        RetryCase{"EveryAttemptFails", 2, "30s", 2, {Ending::error}, false, {30s, 60s}, true},
        RetryCase{
            "TheSecondSucceeds", 3, "10s", 2, {Ending::error, Ending::ok}, false, {10s}, false},
        RetryCase{
            "BackoffOneKeepsTheDelay", 3, "5s", 1, {Ending::error}, false, {5s, 5s, 5s}, true},
        RetryCase{"FractionalBackoff", 2, "10s", 1.5, {Ending::error}, false, {10s, 15s}, true},
        RetryCase{
            "ATimeoutIsRetried", 1, "1m", 2, {Ending::timeout, Ending::ok}, false, {1min}, false},
        RetryCase{"ACancelIsNotRetried", 3, "1s", 2, {Ending::cancel}, false, {}, true},
        RetryCase{"AMissingScriptIsNotRetried", 3, "1s", 2, {Ending::error}, true, {}, true},
        RetryCase{"NoRetriesWithCountZero", 0, "1s", 2, {Ending::error}, false, {}, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RunPolicies, AManualStartDuringTheRetryWaitStartsAtOnceAndEndsTheChain) {
  TaskPtr backup =
      task("Backup", [](const ProcessCall&) -> Result<> { return fail("exit status 2"); });
  backup->OnFailure = "Melden";
  backup->Policy.Retries = RetrySettings{3, "10m", 1};
  start({backup, task("Melden")});

  EXPECT_EQ(startNow("Backup"), StartDecision::started);
  env_.advance(1min);
  EXPECT_TRUE(backup->snapshot(env_.now()).waiting);
  EXPECT_TRUE(startsOf("Melden").empty()) << "notified before the last attempt";

  EXPECT_EQ(startNow("Backup"), StartDecision::started);
  std::vector<RunEntry> entries = oldestFirst(*backup);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].Time.mono, entries[0].Time.mono + 1min) << "the manual run waited";
  EXPECT_EQ(entries[1].Attempt, 2);
  EXPECT_TRUE(entries[1].manual());
  EXPECT_FALSE(backup->snapshot(env_.now()).waiting);

  env_.advance(2h);
  EXPECT_EQ(oldestFirst(*backup).size(), 2u) << "the chain went on after the manual run";
  EXPECT_EQ(startsOf("Melden").size(), 1u);
}

TEST_F(RunPolicies, AScheduledChainArmsTheNextRunOnlyOnceItHasEnded) {
  TaskPtr backup = task(
      "Backup", [](const ProcessCall&) -> Result<> { return fail("exit status 2"); }, "1h", true);
  backup->Policy.Retries = RetrySettings{2, "10m", 2};
  start({backup});
  service().scheduler.scheduleNext(backup);

  env_.advance(1h);  // the first attempt
  env_.advance(10min);
  env_.advance(20min);  // the last one, 30 minutes after the first
  std::vector<Start> runs = startsOf("Backup");
  ASSERT_EQ(runs.size(), 3u);
  TaskStatus status = backup->snapshot(env_.now());
  EXPECT_TRUE(status.armed);
  EXPECT_EQ(status.nextRun.mono, runs.back().at.mono + 1h);
}

// ---- overlap ----

struct OverlapCase {
  const char* name;
  std::string overlap;
  bool secondIsManual;     // else a scheduled run falls due
  StartDecision answered;  // to the manual second start
  std::size_t runs;        // in all, once the first has ended
};

void PrintTo(const OverlapCase& c, std::ostream* out) { *out << c.name; }

class Overlaps : public RunPolicies, public ::testing::WithParamInterface<OverlapCase> {};

TEST_P(Overlaps, ARunThatFallsDueWhileOneRunsIsDroppedOrWaitsForIt) {
  const OverlapCase& c = GetParam();
  Gate gate;
  TaskPtr backup = task(
      "Backup",
      [&gate, first = std::make_shared<std::once_flag>()](const ProcessCall&) {
        std::call_once(*first, [&] { gate.pass(); });
        return Result<>{};
      },
      "5m", true);
  backup->Policy.Overlap = c.overlap;
  start({backup});
  service().scheduler.scheduleNext(backup);

  std::jthread first([&] { EXPECT_EQ(startNow("Backup"), StartDecision::started); });
  ASSERT_TRUE(gate.waitForArrivals(1));
  if (c.secondIsManual) {
    EXPECT_EQ(startNow("Backup"), c.answered);
    // A third start merges into the one that waits.
    EXPECT_EQ(startNow("Backup"), c.answered);
  } else {
    env_.advance(5min);
  }
  EXPECT_EQ(backup->snapshot(env_.now()).waiting, c.runs > 1);
  gate.open();
  first.join();
  env_.advance(Duration::zero());  // a waiting run starts on a thread of its own

  std::vector<RunEntry> entries = oldestFirst(*backup);
  EXPECT_EQ(entries.size(), c.runs);
  if (entries.size() == 2) {
    EXPECT_EQ(entries[1].manual(), c.secondIsManual);
  }
  EXPECT_FALSE(backup->snapshot(env_.now()).waiting);
  EXPECT_TRUE(backup->snapshot(env_.now()).armed) << "the schedule went on";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Overlaps,
    ::testing::Values(
        OverlapCase{"SkipRefusesAManualStart", "", true, StartDecision::busy, 1},
        OverlapCase{"SkipDropsAScheduledRun", "skip", false, StartDecision::busy, 1},
        OverlapCase{"QueueKeepsAManualStart", "queue", true, StartDecision::queued, 2},
        OverlapCase{"QueueKeepsAScheduledRun", "queue", false, StartDecision::queued, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the limit of concurrent runs ----

TEST_F(RunPolicies, FiftyTasksDueAtOnceRunAtMostThreeAtATimeInOrderOfDueTime) {
  constexpr int kTasks = 50;
  constexpr std::int64_t kLimit = 3;
  int running = 0;  // runs happen on the clock's thread, one inside another
  int mostRunning = 0;
  std::size_t mostQueued = 0;
  bool lastWaited = false;
  std::vector<TaskPtr> tasks;
  for (int i = 0; i < kTasks; ++i) {
    // Due times 10 ms apart, armed from the last to the first, so that arming order is not
    // what orders the queue.
    tasks.push_back(task(
        "t" + std::to_string(i),
        [&, this](const ProcessCall&) {
          mostRunning = std::max(mostRunning, ++running);
          env_.advance(1s);
          // Sampled after the wait, when the runs due meanwhile have queued.
          mostQueued = std::max(mostQueued, dispatcher().queuedRuns());
          lastWaited = lastWaited || named("t49")->snapshot(env_.now()).waiting;
          --running;
          return Result<>{};
        },
        std::to_string(3600000 + 10 * i) + "ms", true));
  }
  start(tasks, kLimit);
  for (auto task = tasks.rbegin(); task != tasks.rend(); ++task) {
    service().scheduler.scheduleNext(*task);
  }

  env_.advance(1h + 1min);

  std::vector<Start> all = starts();
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kTasks));
  for (int i = 0; i < kTasks; ++i) EXPECT_EQ(all[i].task, "t" + std::to_string(i));
  EXPECT_EQ(mostRunning, kLimit);
  EXPECT_EQ(mostQueued, static_cast<std::size_t>(kTasks - kLimit));
  EXPECT_TRUE(lastWaited);
  EXPECT_EQ(dispatcher().queuedRuns(), 0u);
  EXPECT_EQ(dispatcher().queuedRunsGauge(), std::optional<std::uint64_t>(0));
}

TEST_F(RunPolicies, AManualStartAtTheLimitWaitsForAPlace) {
  Gate gate;
  start({task("busy",
              [&gate](const ProcessCall&) {
                gate.pass();
                return Result<>{};
              }),
         task("other")},
        1);
  std::jthread first([&] { EXPECT_EQ(startNow("busy"), StartDecision::started); });
  ASSERT_TRUE(gate.waitForArrivals(1));
  EXPECT_EQ(startNow("other"), StartDecision::queued);
  EXPECT_EQ(dispatcher().queuedRuns(), 1u);
  EXPECT_TRUE(named("other")->snapshot(env_.now()).waiting);
  gate.open();
  first.join();
  env_.advance(Duration::zero());
  EXPECT_EQ(startsOf("other").size(), 1u);
  EXPECT_FALSE(named("other")->snapshot(env_.now()).waiting);
}

TEST_F(RunPolicies, AScheduledRunThatWaitedIsDroppedWhenItsTaskWasSwitchedOff) {
  Gate gate;
  TaskPtr later = task("later", {}, "1m", true);
  start({task("busy",
              [&gate](const ProcessCall&) {
                gate.pass();
                return Result<>{};
              }),
         later},
        1);
  service().scheduler.scheduleNext(later);
  std::jthread first([&] { EXPECT_EQ(startNow("busy"), StartDecision::started); });
  ASSERT_TRUE(gate.waitForArrivals(1));
  env_.advance(1min);
  EXPECT_TRUE(later->snapshot(env_.now()).waiting);
  service().scheduler.setEnabled(later, false);
  gate.open();
  first.join();
  env_.advance(Duration::zero());
  EXPECT_TRUE(startsOf("later").empty());
  TaskStatus status = later->snapshot(env_.now());
  EXPECT_FALSE(status.waiting);
  EXPECT_FALSE(status.armed);
  EXPECT_FALSE(status.running);
}

// ---- catch-up ----

struct CatchUpCase {
  const char* name;
  std::string interval;
  bool catchUp;
  bool hasHistory;
  Duration lastRunAgo;  // the newest entry's start, before the restart
  std::size_t runs;     // at once after the restart
};

void PrintTo(const CatchUpCase& c, std::ostream* out) { *out << c.name; }

class CatchUp : public RunPolicies, public ::testing::WithParamInterface<CatchUpCase> {};

TEST_P(CatchUp, ASlotMissedWhileDownRunsOnceAtStartUp) {
  const CatchUpCase& c = GetParam();
  env_.advance(5min);  // 09:05, between two quarter-hour slots
  TaskPtr backup = task("Backup", {}, c.interval, true);
  backup->Policy.CatchUp = c.catchUp;
  if (c.hasHistory) {
    TimePoint now = env_.now();
    TimePoint started{
        now.wall - std::chrono::duration_cast<std::chrono::system_clock::duration>(c.lastRunAgo),
        now.mono - c.lastRunAgo};
    backup->restoreHistory(
        {makeRunEntry(started, Trigger::scheduled, RunOutcome::success, 1s, "")});
  }
  start({backup});
  service().scheduler.scheduleAtStartup({backup});
  service().scheduler.catchUpAtStartup({backup});

  env_.advance(Duration::zero());
  EXPECT_EQ(startsOf("Backup").size(), c.runs);
  env_.advance(1min);
  EXPECT_EQ(startsOf("Backup").size(), c.runs) << "more than one catch-up";
}

// Restarted at 09:05 UTC; quarter hours are the same instants in every zone's local time.
INSTANTIATE_TEST_SUITE_P(
    Cases, CatchUp,
    ::testing::Values(CatchUpCase{"AMissedIntervalRuns", "1h", true, true, 2h, 1},
                      CatchUpCase{"ManyMissedIntervalsRunOnce", "1h", true, true, 50h, 1},
                      CatchUpCase{"NoneMissedRunsNothing", "1h", true, true, 30min, 0},
                      CatchUpCase{"AMissedCalendarSlotRuns", "*/15 * * * *", true, true, 25min, 1},
                      CatchUpCase{"ManyCalendarSlotsRunOnce", "*/15 * * * *", true, true, 5h, 1},
                      CatchUpCase{"NoCalendarSlotMissed", "*/15 * * * *", true, true, 3min, 0},
                      CatchUpCase{"WithoutTheFlagNothing", "1h", false, true, 2h, 0},
                      CatchUpCase{"WithoutAHistoryNothing", "1h", true, false, 2h, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- random delay ----

TEST_F(RunPolicies, EachScheduledStartIsDelayedByUpToTheRandomDelay) {
  TaskPtr backup = task("Backup", {}, "1m", true);
  backup->Policy.RandomDelay = "30s";
  start({backup});
  service().scheduler.scheduleNext(backup);

  std::vector<Duration> offsets;
  for (int round = 0; round < 20; ++round) {
    TimePoint due = backup->snapshot(env_.now()).nextRun;
    env_.advance(due.mono - env_.now().mono + 30s);
    std::vector<Start> runs = startsOf("Backup");
    ASSERT_EQ(runs.size(), static_cast<std::size_t>(round + 1));
    offsets.push_back(runs.back().at.mono - due.mono);
  }
  for (Duration offset : offsets) {
    EXPECT_GE(offset, Duration::zero());
    EXPECT_LE(offset, Duration(30s));
  }
  std::sort(offsets.begin(), offsets.end());
  EXPECT_LT(offsets.front(), offsets.back()) << "every start delayed alike";
}

TEST_F(RunPolicies, ATaskSwitchedOffDuringItsRandomDelayDoesNotRun) {
  TaskPtr backup = task("Backup", {}, "1m", true);
  backup->Policy.RandomDelay = "1h";
  start({backup});
  service().scheduler.scheduleNext(backup);
  env_.advance(1min);
  service().scheduler.setEnabled(backup, false);
  env_.advance(2h);
  // A draw of exactly zero, which would have started it at once, is one in 3.6e12.
  EXPECT_TRUE(startsOf("Backup").empty());
}

}  // namespace
}  // namespace planomat
