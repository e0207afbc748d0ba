#include "schedule/due_time.hpp"

#include <algorithm>

#include "base/duration.hpp"
#include "schedule/calendar.hpp"
#include "schedule/calendar_slot.hpp"

namespace planomat {
namespace {

// The longest a calendar timer sleeps before it checks the wall clock again.
constexpr Duration kWallClockRecheck = std::chrono::minutes{1};

// Adds without overflowing, so an interval of centuries gives the latest representable time.
template <typename TimePointType>
TimePointType saturatingAdd(TimePointType start, Duration delay) {
  auto ticks = std::chrono::duration_cast<typename TimePointType::duration>(delay);
  if (ticks > TimePointType::max() - start) return TimePointType::max();
  return start + ticks;
}

DueTime afterInterval(Duration interval, const TimePoint& now) {
  TimePoint at{saturatingAdd(now.wall, interval), saturatingAdd(now.mono, interval)};
  return DueTime{at, interval, false};
}

DueTime atSlot(std::chrono::system_clock::time_point slot, const TimePoint& now) {
  Duration untilSlot = slot - now.wall;
  TimePoint at{slot, saturatingAdd(now.mono, untilSlot)};
  return DueTime{at, std::min(untilSlot, kWallClockRecheck), true};
}

}  // namespace

bool hasSchedule(std::string_view interval) {
  return parseDurationOrZero(interval) > Duration::zero() || parseCalendar(interval).has_value();
}

std::optional<DueTime> nextDueTime(std::string_view interval, const TimePoint& now) {
  // A duration never holds a blank or an "@", which every calendar schedule does, so trying the
  // duration first leaves every duration text its meaning.
  if (Duration d = parseDurationOrZero(interval); d > Duration::zero()) {
    return afterInterval(d, now);
  }
  Result<CalendarSchedule> calendar = parseCalendar(interval);
  if (!calendar) return std::nullopt;
  std::optional<std::chrono::sys_seconds> slot = nextCalendarSlot(*calendar, now.wall);
  if (!slot) return std::nullopt;
  return atSlot(*slot, now);
}

std::optional<DueTime> dueAfterClockSet(std::string_view interval, const TimePoint& due,
                                        const TimePoint& now) {
  std::optional<DueTime> fresh = nextDueTime(interval, now);
  if (!fresh) return std::nullopt;
  if (!fresh->onWallClock) {
    Duration left = std::max(Duration(due.mono - now.mono), Duration::zero());
    return DueTime{TimePoint{saturatingAdd(now.wall, left), due.mono}, left, false};
  }
  if (now.wall >= due.wall) return DueTime{due, Duration::zero(), true};
  return fresh;
}

bool firesEarly(const DueTime& due, std::chrono::system_clock::time_point wallNow) {
  return due.onWallClock && wallNow < due.at.wall;
}

}  // namespace planomat
