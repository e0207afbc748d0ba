#pragma once

// Notice of the system's wall clock being set when it happens, not only when a timer next reads
// the clock.

#include <functional>
#include <memory>

#include "base/error.hpp"

namespace planomat::platform {

// A watch under way. Destroying it ends the watch: no call begins afterwards, and one under way
// is waited for, so it must not be destroyed from within its own call.
class WallClockWatch {
 public:
  virtual ~WallClockWatch() = default;
};

// Calls `changed` on a thread of the watch's own each time the wall clock is set (by hand, by a
// time service's step, on resuming from sleep), not while it merely runs on or is slewed. On
// Linux a timer on the real-time clock that the kernel cancels when the clock is set; on
// Windows a hidden window that the system tells of a time change.
Result<std::unique_ptr<WallClockWatch>> watchWallClock(std::function<void()> changed);

}  // namespace planomat::platform
