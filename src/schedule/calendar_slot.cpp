#include "schedule/calendar_slot.hpp"

#include <bit>

namespace planomat {
namespace {

using namespace std::chrono;

using LocalMinute = local_time<minutes>;

// system_clock counts nanoseconds, which end in April 2262.
constexpr year kLastYear{2261};
// More than enough for every minute of the longest repeated stretch of local time.
constexpr int kMostSkippedMatches = 10'000;

bool dayMatches(const CalendarSchedule& s, const year_month_day& date) {
  bool monthDay = (s.monthDays >> static_cast<unsigned>(date.day()) & 1) != 0;
  bool weekdayMatch = (s.weekdays >> weekday(local_days(date)).c_encoding() & 1) != 0;
  if (s.monthDayStar || s.weekdayStar) return monthDay && weekdayMatch;
  return monthDay || weekdayMatch;
}

// The first matching local minute at or after `from`, skipping whole months, days and hours
// that cannot match.
std::optional<LocalMinute> firstMatchFrom(const CalendarSchedule& s, LocalMinute from) {
  LocalMinute t = from;
  while (true) {
    local_days day = floor<days>(t);
    year_month_day date(day);
    if (date.year() > kLastYear) return std::nullopt;
    if ((s.months >> static_cast<unsigned>(date.month()) & 1) == 0) {
      t = local_days((date.year() / date.month() + months{1}) / 1);
      continue;
    }
    if (!dayMatches(s, date)) {
      t = day + days{1};
      continue;
    }
    auto hour = duration_cast<hours>(t - day);
    if ((s.hours >> hour.count() & 1) == 0) {
      t = day + hour + hours{1};
      continue;
    }
    auto minute = (t - day - hour).count();
    std::uint64_t later = s.minutes >> minute << minute;
    if (later == 0) {
      t = day + hour + hours{1};
      continue;
    }
    return day + hour + minutes{std::countr_zero(later)};
  }
}

// Where a clock change jumps forward between two instants: the first whole local minute after the
// jump, found by halving between an instant before it and one after it.
sys_seconds endOfGap(sys_seconds before, sys_seconds after, seconds offsetBefore,
                     const UtcOffsetAt& offsetAt) {
  while (after - before > seconds{1}) {
    sys_seconds middle = before + (after - before) / 2;
    (offsetAt(middle) == offsetBefore ? before : after) = middle;
  }
  seconds offset = offsetAt(after);
  return ceil<minutes>(after + offset) - offset;
}

// The instant at which a local minute first occurs, or the end of the gap that skips it. None
// only for a zone that changes twice within a day around it.
std::optional<sys_seconds> firstOccurrence(LocalMinute local, const UtcOffsetAt& offsetAt) {
  sys_seconds naive{local.time_since_epoch()};
  seconds before = offsetAt(naive - days{1});
  seconds after = offsetAt(naive + days{1});
  auto occursWith = [&](seconds offset) { return offsetAt(naive - offset) == offset; };
  // The larger offset gives the earlier instant, so it is tried first.
  seconds earlier = std::max(before, after);
  seconds later = std::min(before, after);
  if (occursWith(earlier)) return naive - earlier;
  if (occursWith(later)) return naive - later;
  if (after > before) return endOfGap(naive - after, naive - before, before, offsetAt);
  return std::nullopt;
}

}  // namespace

std::optional<sys_seconds> nextCalendarSlot(const CalendarSchedule& schedule,
                                            system_clock::time_point after,
                                            const UtcOffsetAt& offsetAt) {
  sys_seconds second = floor<seconds>(after);
  LocalMinute from =
      floor<minutes>(local_seconds((second + offsetAt(second)).time_since_epoch())) + minutes{1};
  for (int skipped = 0; skipped < kMostSkippedMatches; ++skipped) {
    std::optional<LocalMinute> local = firstMatchFrom(schedule, from);
    if (!local) return std::nullopt;
    // A local time whose first occurrence has passed is not run again when it repeats.
    std::optional<sys_seconds> slot = firstOccurrence(*local, offsetAt);
    if (slot && *slot > after) return slot;
    from = *local + minutes{1};
  }
  return std::nullopt;
}

}  // namespace planomat
