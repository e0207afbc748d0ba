#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "logging/time_text.hpp"
#include "schedule/calendar.hpp"

namespace planomat {

// A zone as the UTC offset in effect at each instant.
using UtcOffsetAt = std::function<std::chrono::seconds(std::chrono::sys_seconds)>;

// The first minute strictly after `after` whose local time in the zone matches the schedule.
// A matching local time that a clock change skips runs at the first minute after the gap; one
// that occurs twice runs at its first occurrence only. None when no match comes before the end
// of the clock's range.
std::optional<std::chrono::sys_seconds> nextCalendarSlot(
    const CalendarSchedule& schedule, std::chrono::system_clock::time_point after,
    const UtcOffsetAt& offsetAt = localUtcOffset);

}  // namespace planomat
