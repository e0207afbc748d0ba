#pragma once

// Polling for a condition another thread or process brings about, always with a time limit so
// that a fault shows as a failed check instead of a hanging test.

#include <chrono>
#include <functional>
#include <thread>

namespace planomat::testing {

// True once `condition` holds; false when it still does not after `limit`. The condition is
// asked once more after the limit, so a slow last step is not mistaken for a failure.
inline bool waitUntil(const std::function<bool()>& condition,
                      std::chrono::steady_clock::duration limit = std::chrono::seconds(3),
                      std::chrono::steady_clock::duration poll = std::chrono::milliseconds(5)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(poll);
  }
  return true;
}

}  // namespace planomat::testing
