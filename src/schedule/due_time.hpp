#pragma once

#include <optional>
#include <string_view>

#include "logging/time_text.hpp"

namespace planomat {

// When a task is next due by its interval text.
struct DueTime {
  TimePoint at;
  // How long the timer waits before it looks again. A calendar slot is a wall-clock time, so
  // its timer wakes at least once a minute and compares the wall clock with `at`: a clock
  // change or a sleep then moves the run no later than that.
  Duration delay{};
  bool onWallClock = false;
};

// Whether the text schedules anything: a positive duration or a calendar schedule.
bool hasSchedule(std::string_view interval);

// A positive duration is due that long after `now`, measured on the monotonic clock; any other
// text that is a calendar schedule is due at its first slot strictly after `now`. None for
// everything else, and for a calendar schedule without a slot in the clock's range.
std::optional<DueTime> nextDueTime(std::string_view interval, const TimePoint& now);

// After the wall clock was set, for a timer armed for `due` by this interval text: a duration
// keeps its monotonic due time, its wall time read anew; a calendar slot that the clock has not
// reached gives way to the first slot strictly after `now` (so a clock set back does not wait
// out the old slot); one that the change has passed is due at once. None where nextDueTime
// gives none.
std::optional<DueTime> dueAfterClockSet(std::string_view interval, const TimePoint& due,
                                        const TimePoint& now);

// Whether a timer that fires at `wallNow` has come before its due time and should only arm
// again: never for a duration, whose monotonic delay is its meaning; for a calendar slot
// whenever the wall clock has not reached it yet (the timer woke to look, or the clock was
// set back).
bool firesEarly(const DueTime& due, std::chrono::system_clock::time_point wallNow);

}  // namespace planomat
