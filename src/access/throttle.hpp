#pragma once

// Failed logins per client address: 10 within a minute lock the address, for a period that
// doubles with each further failure up to 15 minutes. The table holds a bounded number of
// addresses; the one seen longest ago goes first.

#include <chrono>
#include <cstddef>
#include <list>
#include <string>
#include <unordered_map>

#include "base/mutex.hpp"
#include "base/thread_annotations.hpp"

namespace planomat::access {

using SteadyTime = std::chrono::steady_clock::time_point;

struct ThrottleLimits {
  std::size_t failuresBeforeLock = 10;
  std::chrono::seconds window{60};
  std::chrono::seconds firstLock{60};
  std::chrono::seconds longestLock{15 * 60};
  std::size_t addresses = 10000;
};

// What a failure did: whether it locked the address, and for how long.
struct FailureOutcome {
  bool locked = false;
  std::size_t failures = 0;  // failures of the address since it was last clean
  std::chrono::seconds lockFor{0};
};

class Throttle {
 public:
  explicit Throttle(ThrottleLimits limits = {}) : limits_(limits) {}

  // How long the address stays locked; zero when it may try.
  std::chrono::seconds lockedFor(const std::string& address, SteadyTime now) EXCLUDES(mutex_);
  FailureOutcome recordFailure(const std::string& address, SteadyTime now) EXCLUDES(mutex_);
  // A success clears the address's record.
  void recordSuccess(const std::string& address) EXCLUDES(mutex_);

  std::size_t size() const EXCLUDES(mutex_);

 private:
  struct Record {
    std::list<std::string>::iterator age;  // position in `ages_`, newest at the front
    std::size_t windowFailures = 0;
    SteadyTime windowStart{};
    std::size_t failures = 0;
    SteadyTime lockedUntil{};
    std::chrono::seconds lastLock{0};
  };

  Record& recordOf(const std::string& address, SteadyTime now) REQUIRES(mutex_);

  const ThrottleLimits limits_;
  mutable Mutex mutex_;
  std::unordered_map<std::string, Record> records_ GUARDED_BY(mutex_);
  std::list<std::string> ages_ GUARDED_BY(mutex_);
};

}  // namespace planomat::access
