#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.hpp"
#include "base/thread_annotations.hpp"
#include "core/script_output.hpp"
#include "core/timer.hpp"
#include "logging/time_text.hpp"

namespace planomat {

// What started a run.
enum class Trigger {
  manual,     // through the control API
  scheduled,  // by the task's interval timer, or as a run the service started itself
};

// How a run ended. Only `success` counts as success in the history.
enum class RunOutcome {
  success,    // exit code 0 within the limit
  error,      // the interpreter did not start or ended with another exit code
  timeout,    // the time limit passed, before the start or while the script ran
  cancelled,  // the cancel handle was called, before the start or while the script ran
  missing,    // the script file was not found; the interpreter never started
};

// One entry of a task's run history. The output is shared between history lists, never copied.
struct RunEntry {
  TimePoint Time;
  planomat::Trigger Trigger = Trigger::scheduled;  // qualified: the member hides the type name
  RunOutcome Outcome = RunOutcome::error;
  planomat::Duration Duration{};
  std::shared_ptr<const std::string> Output;

  bool manual() const { return Trigger == Trigger::manual; }
  bool success() const { return Outcome == RunOutcome::success; }
};

// An entry that owns its output text.
RunEntry makeRunEntry(TimePoint time, Trigger trigger, RunOutcome outcome, Duration duration,
                      std::string output);

// A history list, newest first. A list once stored in a task is never modified, so a reader
// may keep reading a copied reference after releasing the lock. Null until the first entry.
using History = std::shared_ptr<const std::vector<RunEntry>>;

// Ends the run in progress; safe to call from any thread, any number of times, also late.
using CancelHandle = std::function<void()>;

inline constexpr int kDefaultMaxLogs = 200;

// Where a task's entries are kept across restarts: the history store's file, seen from the task.
class HistorySink {
 public:
  virtual ~HistorySink() = default;
  // Runs `prepend` (which stores the new history list in the task and gives it, newest first)
  // and keeps its newest entry; both in one step, so that the sink keeps the task's order.
  virtual void record(const std::function<History()>& prepend) = 0;
};

// A task's settings as the page and the configuration file show them, copied in one hold.
struct TaskSettings {
  std::string Name;
  std::string Path;
  std::string Interval;
  bool Enabled = false;
  std::string Timeout;
};

// A task's state as its status document shows it, copied in one hold. The history list is
// immutable, so it may be read after the lock has been released.
struct TaskStatus {
  std::string name;
  bool enabled = false;
  bool running = false;
  TimePoint nextRun;
  History history;
};

// The output of the run in progress so far, copied out of the run's buffer in one short step.
struct LiveOutput {
  TimePoint started;  // as the run's history entry will record it
  ScriptOutput::Snapshot output;
};

// A configured script task: five persisted settings and the in-memory state of its schedule,
// its current run and its history.
//
// Lock order: the configuration save lock may be held while `mutex` is taken, never the other
// way round; no code holds two task locks at once. `mutex` is held only for short steps that
// copy or change fields, never while a script runs or a timer or peer is awaited.
class Task {
 public:
  // Fixed after the load; read without the lock.
  std::string Name;
  std::string Path;
  std::string Timeout;
  std::string OnFailure;  // the task to run when a run of this one fails; empty for none

  // Where entries are kept across restarts; null without a history folder. Attached at
  // start-up before any run, then fixed.
  std::shared_ptr<HistorySink> historyFile;

  mutable Mutex mutex;

  std::string Interval GUARDED_BY(mutex);
  bool Enabled GUARDED_BY(mutex) = false;
  TimePoint nextRun GUARDED_BY(mutex);  // zero until first armed
  bool running GUARDED_BY(mutex) = false;
  std::optional<Timer> timer GUARDED_BY(mutex);
  History history GUARDED_BY(mutex);
  int maxLogs GUARDED_BY(mutex) = kDefaultMaxLogs;
  CancelHandle cancelRun GUARDED_BY(mutex);
  // The output buffer of the process under way and the clock reading taken before its start;
  // null while no process runs.
  std::shared_ptr<const ScriptOutput> runOutput GUARDED_BY(mutex);
  TimePoint runStarted GUARDED_BY(mutex);

  // The effective run time limit: parsed Timeout, 2 hours when that is 0, negative unchanged.
  Duration timeout() const;

  TaskSettings settings() const EXCLUDES(mutex);
  TaskStatus status() const EXCLUDES(mutex);
  // The run's cancel handle, to be called after the lock is released: the closing steps of the
  // run it ends take the lock. Empty while no run has one.
  CancelHandle cancelHandle() const EXCLUDES(mutex);

  // The output so far of the process under way, or none while none runs. The task's lock is
  // held only to share the buffer; the copy is made under the buffer's own lock.
  std::optional<LiveOutput> liveOutput(std::size_t from = 0) const EXCLUDES(mutex);

  // Prepends one entry, keeping at most maxLogs, and appends it to the history file, flushed,
  // before it returns. Takes the lock itself.
  void appendLog(RunEntry entry) EXCLUDES(mutex);
};

using TaskPtr = std::shared_ptr<Task>;

}  // namespace planomat
