#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "core/env.hpp"
#include "core/script_output.hpp"
#include "core/task.hpp"
#include "platform/platform.hpp"
#include "run/deadline.hpp"

namespace planomat {

// A run that has ended and left its history entry, as observers of the runner see it.
struct FinishedRun {
  const Task& task;
  const RunEntry& entry;
  // The variables the run's script got on top of the service's own environment.
  const platform::EnvironmentVariables& environment;
  // What the run returns: none for success, else "exit status 3" and the like.
  const Result<>& error;
  // No further attempt follows: the run chain ended with this entry's outcome. False only for
  // a failed attempt that its task's retries will start again.
  bool endsChain = true;
};

// How one run is made: its trigger, its place in a chain of retries and its extra variables.
struct RunOptions {
  Trigger trigger = Trigger::scheduled;
  // From 1 in a chain of retries, marked in the entry; 0 for a task without retries.
  int attempt = 0;
  // No retry may follow, whatever the outcome: the last attempt, or one a manual start made.
  bool lastAttempt = true;
  platform::EnvironmentVariables environment;
  // The run's recorded start, when the caller has told it to someone already; else the clock's
  // reading as the script starts.
  std::optional<TimePoint> startedAt;
};

// What a run gave: its error, and whether its chain ended with it.
struct RanScript {
  Result<> error;
  bool endsChain = true;
};

// Called on the run's thread once a run has written its entry and the task is idle again, so
// a failure notification or a counter can hang on every run in one place. It must return
// promptly (a manual run's request and a scheduled run's next timer wait for it) and must not
// throw.
using RunObserver = std::function<void(const FinishedRun&)>;

// Called on the run's thread once a run has passed the single-run guard, before its script
// starts; the same promises as a RunObserver's.
using StartObserver = std::function<void(const Task&)>;

// Runs task scripts through the PowerShell interpreter. The service owns the one runner; it
// holds the scripts directory that relative script paths resolve against, and the env whose
// clock times the runs and whose processes run them.
class ScriptRunner {
 public:
  ScriptRunner(Env& env, std::string scriptsDir) : env_(env), scriptsDir_(std::move(scriptsDir)) {}

  const std::string& scriptsDir() const { return scriptsDir_; }

  // Adds an observer of every finished run. Only before the first run: the list is read
  // without a lock.
  void addObserver(RunObserver observer) { observers_.push_back(std::move(observer)); }
  // The same for the start of every run.
  void addStartObserver(StartObserver observer) { startObservers_.push_back(std::move(observer)); }

  // Runs the task's script once under the task's time limit and cancel handle, records exactly
  // one history entry for every run past the single-run guard, tells the observers, and
  // returns the run's error. `environment` is added to the script's inherited environment.
  // The caller must not hold the task's lock.
  Result<> run(Task& task, Trigger trigger,
               const platform::EnvironmentVariables& environment = {}) const;

  // The same for a run whose ticket the caller took: the run's error, and whether a retry may
  // follow (a retryable failure of an attempt that is not the last).
  RanScript run(Task& task, Task::RunTicket ticket, const RunOptions& options) const;

 private:
  void report(const FinishedRun& run) const;

  Env& env_;
  std::string scriptsDir_;
  std::vector<RunObserver> observers_;
  std::vector<StartObserver> startObservers_;
};

// The interpreter for the next run, searched afresh every time; never fails.
std::string powershellPath();

// A warning line when no interpreter is found, neither on the PATH nor at the fallback path:
// every run would then fail to start.
std::optional<std::string> missingInterpreterWarning();

// A run's history text: the output it kept, then the truncation marker when more arrived, the
// timeout marker when the time limit passed, and the error marker. Its buffer holds no more
// than the text, so a history of full outputs costs what it shows.
std::string historyText(ScriptOutput::Snapshot output, std::optional<DeadlineEnd> end,
                        const Result<>& error);

}  // namespace planomat
