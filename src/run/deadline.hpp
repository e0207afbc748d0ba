#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "base/error.hpp"
#include "base/mutex.hpp"
#include "base/thread_annotations.hpp"
#include "core/env.hpp"
#include "logging/time_text.hpp"
#include "platform/process.hpp"

namespace planomat {

// How a run's deadline ended; the first way counts and never changes.
enum class DeadlineEnd {
  timeout,       // its time limit passed
  cancellation,  // its cancel handle was called
};

// A run's cancellation scope: ends when its time limit passes on the env's monotonic clock or
// when it is cancelled. The env outlives the deadline.
class Deadline {
 public:
  // Ends `limit` from now; a limit of zero or less has ended already, by timeout.
  Deadline(const Env& env, Duration limit);

  // Ends the deadline by cancellation unless it has ended already.
  void cancel() EXCLUDES(mutex_);

  // How it has ended by now, or none while it still runs.
  std::optional<DeadlineEnd> end() const EXCLUDES(mutex_);

  // What every process start asks first: none while the deadline runs, else the start's error,
  // "context deadline exceeded" after the limit and "context canceled" after a cancel.
  Result<> allowsStart() const EXCLUDES(mutex_);

  using Clock = std::chrono::steady_clock;

  // When the time limit passes, on the env's monotonic clock; Clock::time_point::max() for a
  // limit beyond the clock's range.
  Clock::time_point expiry() const { return expiry_; }

  // Signalled by cancel(), so that a run waiting for its process wakes at once; the error when
  // the system had no descriptor left for it.
  Result<const platform::WakeUp*> cancelWakeUp() const;

 private:
  std::optional<DeadlineEnd> endLocked() const REQUIRES(mutex_);

  const Env& env_;
  mutable Mutex mutex_;
  Clock::time_point expiry_;
  Result<std::unique_ptr<platform::WakeUp>> cancelled_;
  mutable std::optional<DeadlineEnd> end_ GUARDED_BY(mutex_);
};

}  // namespace planomat
