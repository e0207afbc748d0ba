#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

#include "base/mutex.hpp"
#include "base/thread_annotations.hpp"

namespace planomat {

// Waits on a Mutex the caller holds, for a condition that other threads make true under that
// same mutex and then announce with notifyAll(). The waits that take a stop token also end
// when a stop is requested. Each wait returns the condition's last value.
class ConditionVariable {
 public:
  void notifyAll() {
    std::lock_guard inner(inner_);
    changed_.notify_all();
  }

  template <class Condition>
  void wait(Mutex& mutex, Condition holds) REQUIRES(mutex) {
    waitUntil(mutex, std::stop_token{}, Clock::time_point::max(), holds);
  }

  template <class Rep, class Period, class Condition>
  bool waitFor(Mutex& mutex, std::chrono::duration<Rep, Period> limit, Condition holds)
      REQUIRES(mutex) {
    return waitUntil(mutex, std::stop_token{}, deadlineAfter(limit), holds);
  }

  template <class Condition>
  bool wait(Mutex& mutex, std::stop_token stop, Condition holds) REQUIRES(mutex) {
    return waitUntil(mutex, stop, Clock::time_point::max(), holds);
  }

  // Clock::time_point::max() waits without a time limit.
  template <class Condition>
  bool waitUntil(Mutex& mutex, std::stop_token stop, std::chrono::steady_clock::time_point until,
                 Condition holds) REQUIRES(mutex) NO_THREAD_SAFETY_ANALYSIS {
    std::stop_callback wake(stop, [this] { notifyAll(); });
    while (!holds()) {
      // Checked under the inner lock that notifyAll() takes, so no wake-up falls in between.
      std::unique_lock inner(inner_);
      if (stop.stop_requested()) break;
      mutex.unlock();
      bool timedOut = !sleep(inner, until);
      inner.unlock();
      mutex.lock();
      if (timedOut) break;
    }
    return holds();
  }

 private:
  using Clock = std::chrono::steady_clock;

  template <class Rep, class Period>
  static Clock::time_point deadlineAfter(std::chrono::duration<Rep, Period> limit) {
    auto now = Clock::now();
    if (limit >= Clock::time_point::max() - now) return Clock::time_point::max();
    return now + std::chrono::ceil<Clock::duration>(limit);
  }

  // False once `until` has passed.
  bool sleep(std::unique_lock<std::mutex>& inner, Clock::time_point until) {
    if (until == Clock::time_point::max()) {
      changed_.wait(inner);
      return true;
    }
    return changed_.wait_until(inner, until) == std::cv_status::no_timeout;
  }

  // Lock order: the caller's mutex, then inner_; inner_ is never held while taking the other.
  std::mutex inner_;
  std::condition_variable changed_;
};

}  // namespace planomat
