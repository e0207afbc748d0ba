#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/env.hpp"
#include "core/task.hpp"
#include "run/run_dispatcher.hpp"
#include "run/script_runner.hpp"

namespace planomat {

// Keeps each task's one-shot interval timer in line with its settings. A firing starts a
// scheduled run on the timer's thread and, once it has ended, arms the next timer from that
// moment. Timers and clock readings come from the env, which outlives every timer it armed.
class Scheduler {
 public:
  // Runs go through `runner`, which every run thread shares, so none outlives it; without a
  // limit or a wait for any run but the task's own.
  Scheduler(Env& env, std::shared_ptr<const ScriptRunner> runner);
  // Runs go through `dispatcher`, which decides when each starts.
  Scheduler(Env& env, std::shared_ptr<RunDispatcher> dispatcher)
      : env_(env), dispatcher_(std::move(dispatcher)) {}

  // Arms the task's timer when it is enabled and its interval text schedules it (one positive
  // duration from now, or the first calendar slot strictly after now); otherwise disarms it,
  // leaving nextRun as it was. The caller must not hold the task's lock.
  void scheduleNext(const TaskPtr& task) const;

  // Stores the interval text (unvalidated) and the switch, then calls scheduleNext.
  void setInterval(const TaskPtr& task, std::string interval, bool enabled) const;

  // Stores the switch, keeping the interval, then calls scheduleNext.
  void setEnabled(const TaskPtr& task, bool enabled) const;

  // Start-up: arms every enabled task with a positive interval or a calendar schedule, in list
  // order; leaves the others untouched, so their nextRun stays zero.
  void scheduleAtStartup(const std::vector<TaskPtr>& tasks) const;

  // Start-up, after the histories were read back: each task with catch_up whose last slot
  // before now passed without a run (the service was down) runs once, as a scheduled run due
  // at that slot, on a thread of its own.
  void catchUpAtStartup(const std::vector<TaskPtr>& tasks) const;

  // Whenever the env reports the wall clock set, re-plans each of these tasks' armed timers at
  // once: a calendar task's next slot comes from the clock as it now reads (a slot the change
  // passed is run at once), an interval task keeps its spacing. Until the watch is destroyed;
  // the tasks are held weakly.
  Result<std::unique_ptr<platform::WallClockWatch>> followWallClock(
      const std::vector<TaskPtr>& tasks) const;

  // The same for whichever tasks `current` gives when the clock is set, as a list that
  // changes while the service runs. `current` owns what it reads.
  Result<std::unique_ptr<platform::WallClockWatch>> followWallClock(
      std::function<std::vector<TaskPtr>()> current) const;

 private:
  Env& env_;
  std::shared_ptr<RunDispatcher> dispatcher_;
};

}  // namespace planomat
