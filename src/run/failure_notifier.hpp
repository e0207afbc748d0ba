#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/mutex.hpp"
#include "base/thread_annotations.hpp"
#include "core/env.hpp"
#include "platform/platform.hpp"
#include "run/script_runner.hpp"
#include "store/config.hpp"

namespace planomat {

// How a failure is named to the notification script in PLANOMAT_FAILURE.
std::string_view failureName(RunOutcome outcome);

// Whether the run's outcome is the task's outcome, the one that notifications of every kind
// act on: the on_failure task here and whatever hears of final outcomes.
bool countsAsOutcome(const FinishedRun& run);

// Hears of every run whose outcome counts (see countsAsOutcome), success or not, on the run's
// thread; the same promises as a RunObserver's.
using OutcomeObserver = std::function<void(const FinishedRun&)>;

// Starts a task's "on_failure" task once when a run of it ends without success: as a
// scheduled run on a thread of its own (the env's timer due at once), with PLANOMAT_FAILED_TASK,
// PLANOMAT_FAILED_AT, PLANOMAT_FAILED_OUTPUT (a temporary file with the failed run's output,
// removed after the notification run) and PLANOMAT_FAILURE added to its environment. A notification
// for a task that is running waits until that run ends; one waits per task at most, a later one
// takes its place. A notification run's own failure starts nothing, so chains and loops end after
// one step.
class FailureNotifier : public std::enable_shared_from_this<FailureNotifier> {
 public:
  // Finds the task of a name as the service's task list holds it at that moment.
  using TaskLookup = std::function<TaskPtr(std::string_view name)>;

  FailureNotifier(Env& env, TaskLookup tasks, std::shared_ptr<const ScriptRunner> runner,
                  OutcomeObserver outcomes = {});

  // Hangs a new notifier on every run of `runner`; before the first run. `outcomes` hears of
  // each outcome that counts, at the moment the notifier decides whether a run failed.
  static std::shared_ptr<FailureNotifier> observe(Env& env, TaskLookup tasks,
                                                  const std::shared_ptr<ScriptRunner>& runner,
                                                  OutcomeObserver outcomes = {});

  // The runner's observer: the task of `run` is idle again.
  void runFinished(const FinishedRun& run) EXCLUDES(outer_.mutex);

 private:
  struct Notification {
    TaskPtr target;
    platform::EnvironmentVariables environment;
    std::string outputFile;
  };

  std::optional<Notification> notificationFor(const FinishedRun& run) const;
  // Starts it now, or lets it wait while its task runs.
  void startOrWait(Notification notification) REQUIRES(outer_.mutex);
  void start(Notification notification);
  // On the notification's own thread: the run, then the output file's removal.
  void run(Notification notification) EXCLUDES(outer_.mutex);

  Env& env_;
  const TaskLookup tasks_;  // owns what it reads: notification threads may outlive the service
  std::shared_ptr<const ScriptRunner> runner_;
  OutcomeObserver outcomes_;
  OuterLock outer_;  // taken before a task's lock, never after
  std::map<const Task*, Notification> waiting_ GUARDED_BY(outer_.mutex);
};

}  // namespace planomat
