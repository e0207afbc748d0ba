#pragma once

#include <chrono>

namespace planomat {

using Duration = std::chrono::nanoseconds;

// A clock reading: local wall-clock time with nanoseconds plus a monotonic reading, which is
// what elapsed times are measured on. The default value is the zero time.
struct TimePoint {
  std::chrono::system_clock::time_point wall{};
  std::chrono::steady_clock::time_point mono{};

  static TimePoint now() {
    return TimePoint{std::chrono::system_clock::now(), std::chrono::steady_clock::now()};
  }
  bool isZero() const { return wall == std::chrono::system_clock::time_point{}; }
};

}  // namespace planomat
