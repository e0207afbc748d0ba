#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "base/mutex.hpp"
#include "base/thread_annotations.hpp"
#include "core/env.hpp"
#include "core/task.hpp"
#include "run/script_runner.hpp"

namespace planomat {

class RunDispatcher;

// One run as the dispatcher keeps it until it starts.
struct RunRequest {
  TaskPtr task;
  Trigger trigger = Trigger::scheduled;
  int attempt = 1;                        // in the task's retry chain
  bool lastAttempt = false;               // a manual start during a retry wait ends the chain
  std::function<void()> ended = nullptr;  // arms the task's next timer once the chain has ended
  bool waited = false;                    // it did not start when it fell due
  // The start its entry records, when someone was told it before the run's thread began.
  std::optional<TimePoint> startedAt = std::nullopt;
};

// How a manual start is answered.
enum class StartDecision {
  started,  // the run begins now, on the thread the permit is handed to
  queued,   // it waits for the task's run under way (overlap "queue") or for a free place
  busy,     // the task runs and does not queue: nothing happens
};

// Leave to run one task once: its ticket, a place under the limit of concurrent runs and the
// run's place in its retry chain. Given back unused, it frees the place.
class RunPermit {
 public:
  RunPermit(RunPermit&&) noexcept = default;
  RunPermit& operator=(RunPermit&&) = delete;
  ~RunPermit();

 private:
  friend class RunDispatcher;
  RunPermit(std::shared_ptr<RunDispatcher> owner, RunRequest request, Task::RunTicket ticket);

  std::shared_ptr<RunDispatcher> owner_;  // null once used
  RunRequest request_;
  std::optional<Task::RunTicket> ticket_;
};

struct ManualStart {
  StartDecision decision = StartDecision::busy;
  std::optional<RunPermit> permit = std::nullopt;  // for `started` only
};

// Decides when each run starts: a due run of a task that runs already is dropped or kept as
// its one waiting run (overlap), at most `limit` runs go at once and the others wait in order
// of due time, and a failed attempt is started again after its task's retry delay. Waiting
// runs start on a thread of their own (the env's timer, due at once).
class RunDispatcher : public std::enable_shared_from_this<RunDispatcher> {
 public:
  // Without a limit as many runs go at once as fall due. Hangs itself on the runner's finished
  // runs, so that a run it did not start (a failure notification) frees the task for a waiting
  // one; before the first run.
  static std::shared_ptr<RunDispatcher> create(Env& env, std::shared_ptr<ScriptRunner> runner,
                                               std::optional<std::int64_t> limit);
  // The same without hearing of runs started elsewhere.
  static std::shared_ptr<RunDispatcher> create(Env& env,
                                               std::shared_ptr<const ScriptRunner> runner);

  // The one decision for a start through the control API: now, queued or refused. A start
  // while a retry waits ends that chain: the manual run is its last attempt.
  ManualStart startManual(const TaskPtr& task) EXCLUDES(outer_.mutex);

  // Runs a permitted run on the calling thread and gives its error.
  Result<> run(RunPermit permit) EXCLUDES(outer_.mutex);
  // Runs it on a thread of its own.
  void launch(RunPermit permit);
  // The same, and gives the start time that the run's entry will record.
  TimePoint launchNow(RunPermit permit);

  // The task's timer fired for `due`. The run starts on the calling thread, waits, or (task
  // running, overlap "skip") is dropped. `ended` arms the next timer: called once the run's
  // chain has ended, last retry included, or at once for a dropped run.
  void scheduledDue(const TaskPtr& task, TimePoint due, std::function<void()> ended)
      EXCLUDES(outer_.mutex);

  // Runs that wait to start, for their task or for a place; retry delays not counted.
  std::size_t queuedRuns() const EXCLUDES(outer_.mutex);
  // The same, once a run can wait: with a limit, or after the first run that waited.
  std::optional<std::uint64_t> queuedRunsGauge() const EXCLUDES(outer_.mutex);

  // Public for make_shared only; use create().
  struct Token {};
  RunDispatcher(Token, Env& env, std::shared_ptr<const ScriptRunner> runner,
                std::optional<std::int64_t> limit);

 private:
  friend class RunPermit;
  using Request = RunRequest;
  struct Pending {
    Request request;
    TimePoint due;
    std::uint64_t arrival;  // orders runs due at the same instant
  };
  struct RetryWait {
    Timer timer;
    Request next;
  };

  bool placeFree() const REQUIRES(outer_.mutex);
  // Starts the run now when it has its task's ticket and a place is free; otherwise keeps it
  // waiting (the ticket given back). Gives the permit to run.
  std::optional<RunPermit> admit(Request request, std::optional<Task::RunTicket> ticket,
                                 TimePoint due) REQUIRES(outer_.mutex);
  void enqueue(Request request, TimePoint due) REQUIRES(outer_.mutex);
  // Permits for the waiting runs that may start now, earliest due first.
  std::vector<RunPermit> startable() REQUIRES(outer_.mutex);
  void markWaiting(Task& task) const REQUIRES(outer_.mutex);
  void release() EXCLUDES(outer_.mutex);
  void retryDue(const TaskPtr& task) EXCLUDES(outer_.mutex);
  // A run ended: a retry is armed or the chain ends, and the waiting runs get the place.
  std::function<void()> finish(Request& request, bool endsChain) REQUIRES(outer_.mutex);
  void pump() EXCLUDES(outer_.mutex);
  // Gives back the place of a run that has ended, or did not start, and lets the waiting runs
  // have it; then arms the next timer when the chain is over.
  void afterRun(Request& request, bool endsChain) EXCLUDES(outer_.mutex);

  Env& env_;
  std::shared_ptr<const ScriptRunner> runner_;
  const std::optional<std::int64_t> limit_;
  OuterLock outer_;  // taken before a task's lock, never after
  std::map<const Task*, Pending> pending_ GUARDED_BY(outer_.mutex);
  std::map<const Task*, RetryWait> retrying_ GUARDED_BY(outer_.mutex);
  std::int64_t active_ GUARDED_BY(outer_.mutex) = 0;
  std::uint64_t arrivals_ GUARDED_BY(outer_.mutex) = 0;  // every run that waited, counted
};

}  // namespace planomat
