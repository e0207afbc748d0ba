#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/mutex.hpp"
#include "base/thread_annotations.hpp"
#include "core/entry_output.hpp"
#include "core/notify_settings.hpp"
#include "core/output_encoding.hpp"
#include "core/run_policy.hpp"
#include "core/run_settings.hpp"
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

// The outcome's name in documents and the notification environment: "success", "error",
// "timeout", "cancelled" or "missing".
std::string_view outcomeName(RunOutcome outcome);

// Whether a run that ended so may be tried again: an error or a timeout, never a cancel or a
// missing script, which another attempt would not change.
inline bool retryable(RunOutcome outcome) {
  return outcome == RunOutcome::error || outcome == RunOutcome::timeout;
}

// One entry of a task's run history. The output is shared between history lists, never copied.
struct RunEntry {
  TimePoint Time;
  planomat::Trigger Trigger = Trigger::scheduled;  // qualified: the member hides the type name
  RunOutcome Outcome = RunOutcome::error;
  planomat::Duration Duration{};
  EntryOutput Output;
  // Its place in a chain of retries, from 1; 0 for a task without retries.
  int Attempt = 0;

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

// A task's schedule: its interval text (a duration, a calendar text or empty) and its switch.
struct TaskSchedule {
  std::string interval;
  bool enabled = false;
};

// A task's state as its status document shows it, copied in one hold. The history list is
// immutable, so it may be read after the lock has been released.
struct TaskStatus {
  std::string name;
  bool enabled = false;
  bool running = false;
  TimePoint nextRun;
  History history;
  // A timer will start a run at nextRun: the task is enabled and armed, and that time lies
  // ahead (while the scheduled run it started goes on, the next one is not planned yet).
  bool armed = false;
  // A run waits to start: for the task's run in progress, for a free place under the limit of
  // concurrent runs, or for the delay before its next attempt.
  bool waiting = false;
  // When the script of the run under way started; zero before that and while none runs.
  TimePoint runStarted{};
};

// The output of the run in progress so far, copied out of the run's buffer in one short step.
struct LiveOutput {
  TimePoint started;  // as the run's history entry will record it
  ScriptOutput::Snapshot output;
};

// The same, as one text that every reader of the same moment shares.
struct SharedLiveOutput {
  TimePoint started;
  ScriptOutput::Shared output;
};

// What arming a task's timer gives: when the run is due and the timer that will start it.
struct Arming {
  TimePoint due;
  Timer timer;
};

// The lock of whatever holds its own lock while it takes a task's: a history file, which keeps
// the task's order in the file; the failure notifier; the configuration save. A task's lock is
// declared to come after it, so clang's lock check refuses the reverse order.
struct OuterLock {
  mutable Mutex mutex;
};

// A configured script task: five persisted settings and the in-memory state of its schedule,
// its current run and its history. The task guards its changeable state itself: its lock is
// held only inside its own methods, for short steps that copy or change fields, never while a
// script runs or a timer or peer is awaited; no code holds two task locks at once.
class Task : public std::enable_shared_from_this<Task> {
 public:
  // Fixed after the load; read without the lock.
  std::string Name;
  std::string Path;
  std::string Timeout;
  std::string OnFailure;       // the task to run when a run of this one fails; empty for none
  std::string OutputEncoding;  // "utf-8", "oem", "auto" or empty for the platform's default
  RunSettings Run;             // arguments, environment, folder, interpreter, success codes
  RunPolicy Policy;            // retries, overlap, catch-up, random delay
  std::optional<NotifySettings> Notify;  // none: the top-level default, if any
  std::string PingUrl;                   // the heartbeat monitor's address; empty for none

  // Where entries are kept across restarts; null without a history folder. Attached at
  // start-up before any run, then fixed.
  std::shared_ptr<HistorySink> historyFile;

  // The task's one run under way. While a ticket lives the task shows as running and no other
  // run begins; when it ends, the run's cancel handle and live output go with it.
  class RunTicket {
   public:
    RunTicket(RunTicket&& other) noexcept : task_(std::exchange(other.task_, nullptr)) {}
    RunTicket& operator=(RunTicket&&) = delete;
    ~RunTicket();

    // Makes the run cancellable through the task's cancel handle.
    void publishCancel(CancelHandle cancel);
    // The output buffer becomes readable as the run's live output from `started` on.
    void publishOutput(std::shared_ptr<const ScriptOutput> output, TimePoint started);

   private:
    friend class Task;
    explicit RunTicket(Task& task) : task_(&task) {}
    Task* task_;
  };

  // A ticket, or none while a run is under way already.
  std::optional<RunTicket> tryBeginRun() EXCLUDES(mutex_);

  // The effective run time limit: parsed Timeout, 2 hours when that is 0, negative unchanged.
  Duration timeout() const;

  // How the run's output is read: OutputEncoding, checked at the load, or the default.
  TextEncoding outputEncoding() const;

  TaskSchedule schedule() const EXCLUDES(mutex_);
  // Stores the interval text (unvalidated) and the switch; the caller rearms.
  void setSchedule(std::string interval, bool enabled) EXCLUDES(mutex_);
  // Stores the switch, keeping the interval; the caller rearms.
  void setEnabled(bool enabled) EXCLUDES(mutex_);

  // Replaces the armed timer with the one `plan` arms for the current schedule, or disarms
  // when it arms none (keeping nextRun). The plan runs under the lock, so that a schedule
  // changed meanwhile is never overwritten by a plan made from the old one.
  void rearm(const std::function<std::optional<Arming>(const TaskSchedule&)>& plan)
      EXCLUDES(mutex_);
  // Stops the armed timer, keeping nextRun.
  void disarm() EXCLUDES(mutex_);
  // While a timer is armed as of `now` (as snapshot() tells it), replaces it with the one `plan`
  // arms from the current schedule and the armed timer's due time, or disarms when it arms none.
  // Leaves a task without one as it is: a scheduled run under way arms the next itself.
  void replanArmed(
      TimePoint now,
      const std::function<std::optional<Arming>(const TaskSchedule&, TimePoint due)>& plan)
      EXCLUDES(mutex_);

  TaskSettings settings() const EXCLUDES(mutex_);
  // The status as of `now`, which decides whether the armed timer still lies ahead.
  TaskStatus snapshot(TimePoint now) const EXCLUDES(mutex_);
  bool running() const EXCLUDES(mutex_);
  // Set while a run of the task waits to start (see TaskStatus::waiting).
  void setWaiting(bool waiting) EXCLUDES(mutex_);
  History history() const EXCLUDES(mutex_);
  int maxLogs() const EXCLUDES(mutex_);
  // How many entries the history keeps; below 1 stands for the default.
  void setMaxLogs(int count) EXCLUDES(mutex_);

  // The run's cancel handle, to be called after the lock is released: the closing steps of the
  // run it ends take the lock. Empty while no run has one.
  CancelHandle cancelHandle() const EXCLUDES(mutex_);

  // The output so far of the process under way, or none while none runs. The task's lock is
  // held only to share the buffer; the copy is made under the buffer's own lock.
  std::optional<LiveOutput> liveOutput(std::size_t from = 0) const EXCLUDES(mutex_);
  // The same, made into `shape`'s text once for all readers of the same moment.
  std::optional<SharedLiveOutput> sharedLiveOutput(ScriptOutput::Shape shape = nullptr) const
      EXCLUDES(mutex_);

  // Prepends one entry, keeping at most maxLogs, and appends it to the history file, flushed,
  // before it returns.
  void appendLog(RunEntry entry) EXCLUDES(mutex_);

  // Start-up, before any run: the entries read back from the history file, newest first.
  void restoreHistory(std::vector<RunEntry> newestFirst) EXCLUDES(mutex_);

  // Taking a task out of service, as an edit or a reload replaces or removes it. A task's
  // settings above never change; a changed task is a new Task that takes the old one's place.
  // Before it is published, the new one takes on the old one's run in progress, if any: it shows
  // as running, begins no run of its own meanwhile, and passes cancel and live output on to it.
  void inheritRunOf(const std::shared_ptr<Task>& predecessor) EXCLUDES(mutex_);
  // From now on no run begins and no timer is armed; the timer is stopped. The entry of a run
  // in progress goes to `successor` (when given), which is told when that run ends. Gives
  // whether a run was in progress (when none was, the caller ends the successor's inherited
  // run) and the history as of this moment, for the successor to take over.
  struct Retirement {
    bool running = false;
    History history;
  };
  Retirement retire(std::shared_ptr<Task> successor) EXCLUDES(mutex_);
  // Puts a predecessor's history behind this task's own entries (which are newer).
  void takeOverHistory(const History& older) EXCLUDES(mutex_);
  // The inherited run has ended.
  void endInheritedRun() EXCLUDES(mutex_);
  bool retired() const EXCLUDES(mutex_);
  // The task in service now in this one's place, through every later edit: this one while it
  // is in service, null once it was deleted.
  std::shared_ptr<const Task> current() const EXCLUDES(mutex_);

 private:
  // Tests reach the lock through this probe: to see that it is free while a page is written,
  // and to have clang refuse a lock taken against the declared order.
  friend struct TaskLockProbe;

  void endRun() EXCLUDES(mutex_);
  // An entry that reached a predecessor just as it retired: kept in memory, as its file has it.
  void adoptEntry(RunEntry entry) EXCLUDES(mutex_);
  // Prepends under the lock, keeping at most maxLogs.
  History prependHeld(RunEntry entry) REQUIRES(mutex_);

  // The buffer of the process under way and its start, shared in one short hold; the copy is
  // made under the buffer's own lock.
  struct RunOutput {
    std::shared_ptr<const ScriptOutput> buffer;
    TimePoint started;
  };
  RunOutput runOutput() const EXCLUDES(mutex_);
  bool armedAt(TimePoint now) const REQUIRES(mutex_);

  mutable Mutex mutex_ ACQUIRED_AFTER(OuterLock::mutex);

  std::string interval_ GUARDED_BY(mutex_);
  bool enabled_ GUARDED_BY(mutex_) = false;
  TimePoint nextRun_ GUARDED_BY(mutex_);  // zero until first armed
  std::optional<Timer> timer_ GUARDED_BY(mutex_);
  bool running_ GUARDED_BY(mutex_) = false;
  bool waiting_ GUARDED_BY(mutex_) = false;
  History history_ GUARDED_BY(mutex_);
  int maxLogs_ GUARDED_BY(mutex_) = kDefaultMaxLogs;
  CancelHandle cancelRun_ GUARDED_BY(mutex_);
  bool retired_ GUARDED_BY(mutex_) = false;
  std::shared_ptr<Task> successor_ GUARDED_BY(mutex_);
  // Held weakly: the predecessor holds its successor, and its run thread holds it.
  std::weak_ptr<Task> predecessor_ GUARDED_BY(mutex_);
  // The output buffer of the process under way and the clock reading taken before its start;
  // null while no process runs.
  std::shared_ptr<const ScriptOutput> runOutput_ GUARDED_BY(mutex_);
  TimePoint runStarted_ GUARDED_BY(mutex_);
};

using TaskPtr = std::shared_ptr<Task>;

}  // namespace planomat
