#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/condition_variable.hpp"
#include "base/mutex.hpp"
#include "base/thread_annotations.hpp"
#include "core/env.hpp"
#include "core/task.hpp"

namespace planomat {

// Follows the tasks' states for the page's live streams: while a stream is open it looks at
// every task each period, renders the state of a task that changed once for all streams, and
// wakes them. Tasks have no change notice of their own, and a look costs one short hold of
// each task's lock, so the streams share one look instead of each taking its own.
class StatusWatch : public std::enable_shared_from_this<StatusWatch> {
 public:
  using TaskList = std::function<std::vector<TaskPtr>()>;

  // At most `mostStreams` subscriptions at a time: each open stream holds a thread.
  StatusWatch(Env& env, TaskList tasks, Duration period, int mostStreams);

  // The state as the streams see it: each task's state text and the version in which it last
  // changed; `reset` is the version in which the list of tasks or the zone changed.
  struct View {
    std::uint64_t version = 0;
    std::uint64_t reset = 0;
    std::string zone;
    std::vector<std::shared_ptr<const std::string>> tasks;
    std::vector<std::uint64_t> changed;
    bool closed = false;
  };

  // While one lives, the watch looks at the tasks every period.
  class Subscription {
   public:
    explicit Subscription(std::shared_ptr<StatusWatch> watch) : watch_(std::move(watch)) {}
    Subscription(Subscription&&) = default;
    ~Subscription();

   private:
    std::shared_ptr<StatusWatch> watch_;
  };
  // None while `mostStreams` are open already.
  std::optional<Subscription> subscribe() EXCLUDES(mutex_);

  // The current state, looked at now when it was never looked at.
  View current() EXCLUDES(mutex_, checking_);
  // The whole status document of every task (statusJson) as of the current version, made once
  // for all the streams that begin or start afresh in that version.
  std::shared_ptr<const std::string> document() EXCLUDES(mutex_, checking_);
  // Waits until the version passes `seen`, the watch closes or `limit` passes.
  View waitPast(std::uint64_t seen, std::chrono::milliseconds limit) EXCLUDES(mutex_, checking_);

  // One look at every task; a change bumps the version and wakes the waiting streams.
  void check() EXCLUDES(mutex_, checking_);
  // Ends every wait for good: the streams end.
  void close() EXCLUDES(mutex_);

 private:
  // What decides whether a task's state changed: the fields the state text is made from, and
  // its history list, which is replaced whole by every new entry.
  struct Seen {
    TaskPtr task;
    bool enabled = false;
    bool running = false;
    bool waiting = false;
    std::chrono::system_clock::time_point nextRun;
    std::chrono::system_clock::time_point runStarted;
    const void* history = nullptr;
    std::size_t entries = 0;
    std::chrono::system_clock::time_point newest;
    bool operator==(const Seen&) const = default;
  };
  static Seen seenOf(const TaskPtr& task, const TaskStatus& status);

  void unsubscribe() EXCLUDES(mutex_);
  void armIfWatched() REQUIRES(mutex_);
  View viewLocked() const REQUIRES(mutex_);

  Env& env_;
  TaskList tasks_;
  Duration period_;
  int mostStreams_;
  mutable Mutex mutex_;
  // Keeps two looks from storing their results out of order.
  Mutex checking_ ACQUIRED_BEFORE(mutex_);
  ConditionVariable changed_;
  std::uint64_t version_ GUARDED_BY(mutex_) = 0;
  std::uint64_t reset_ GUARDED_BY(mutex_) = 0;
  bool looked_ GUARDED_BY(mutex_) = false;
  std::string zone_ GUARDED_BY(mutex_);
  std::vector<Seen> seen_ GUARDED_BY(mutex_);
  std::vector<std::shared_ptr<const std::string>> texts_ GUARDED_BY(mutex_);
  std::vector<std::uint64_t> changedIn_ GUARDED_BY(mutex_);
  std::shared_ptr<const std::string> document_ GUARDED_BY(mutex_);
  std::uint64_t documentVersion_ GUARDED_BY(mutex_) = 0;
  int subscribers_ GUARDED_BY(mutex_) = 0;
  bool armed_ GUARDED_BY(mutex_) = false;
  bool closed_ GUARDED_BY(mutex_) = false;
};

}  // namespace planomat
