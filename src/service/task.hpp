#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.hpp"
#include "base/thread_annotations.hpp"
#include "common/time.hpp"
#include "service/timer.hpp"

namespace planomat {

// One entry of a task's run history. The output is shared between history lists, never copied.
struct RunEntry {
  TimePoint Time;
  bool Manual = false;
  bool Success = false;
  planomat::Duration Duration{};  // qualified: the member hides the type name
  std::shared_ptr<const std::string> Output;
};

// A history list, newest first. A list once stored in a task is never modified, so a reader
// may keep reading a copied reference after releasing the lock. Null until the first entry.
using History = std::shared_ptr<const std::vector<RunEntry>>;

// Ends the run in progress; safe to call from any thread, any number of times, also late.
using CancelHandle = std::function<void()>;

inline constexpr int kDefaultMaxLogs = 200;

class HistoryFile;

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
  std::shared_ptr<HistoryFile> historyFile;

  mutable Mutex mutex;

  std::string Interval GUARDED_BY(mutex);
  bool Enabled GUARDED_BY(mutex) = false;
  TimePoint nextRun GUARDED_BY(mutex);  // zero until first armed
  bool running GUARDED_BY(mutex) = false;
  std::optional<Timer> timer GUARDED_BY(mutex);
  History history GUARDED_BY(mutex);
  int maxLogs GUARDED_BY(mutex) = kDefaultMaxLogs;
  CancelHandle cancelRun GUARDED_BY(mutex);

  // The effective run time limit: parsed Timeout, 2 hours when that is 0, negative unchanged.
  Duration timeout() const;

  // Prepends one entry, keeping at most maxLogs, and appends it to the history file, flushed,
  // before it returns. Takes the lock itself.
  void appendLog(TimePoint time, bool manual, bool success, Duration duration, std::string output)
      EXCLUDES(mutex);
};

using TaskPtr = std::shared_ptr<Task>;

}  // namespace planomat
