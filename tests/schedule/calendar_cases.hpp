#pragma once

// Expressions and reference times with the next slot each must give, shared by the test of
// the slot search (with a modelled zone) and the test of the service's own zone.

#include <chrono>
#include <cstdio>
#include <ostream>
#include <string>
#include <string_view>

namespace planomat::testing {

struct CalendarSlotCase {
  const char* zone;  // "Europe/Berlin" or "UTC"
  const char* expression;
  const char* after;     // local time with its offset
  const char* expected;  // local time with its offset
};

inline void PrintTo(const CalendarSlotCase& c, std::ostream* out) {
  *out << '"' << c.expression << "\" after " << c.after << " in " << c.zone;
}

// "2026-03-29T03:00:00+02:00" as an instant.
inline std::chrono::sys_seconds instant(std::string_view text) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, offsetHours = 0,
      offsetMinutes = 0;
  char sign = '+';
  std::sscanf(std::string(text).c_str(), "%d-%d-%dT%d:%d:%d%c%d:%d", &year, &month, &day, &hour,
              &minute, &second, &sign, &offsetHours, &offsetMinutes);
  using namespace std::chrono;
  auto date = sys_days(std::chrono::year{year} / month / day);
  auto offset = hours{offsetHours} + minutes{offsetMinutes};
  return date + hours{hour} + minutes{minute} + seconds{second} - (sign == '-' ? -offset : offset);
}

// Berlin's offset by the rules in force since 1996: summer time from 01:00 UTC on the last
// Sunday of March to 01:00 UTC on the last Sunday of October. Modelled here, so that a test
// gives the same on every platform whatever zone the process runs in.
inline std::chrono::seconds berlinOffset(std::chrono::sys_seconds instant) {
  using namespace std::chrono;
  std::chrono::year year = year_month_day(floor<days>(instant)).year();
  auto lastSunday = [&](month m) { return sys_days(year / m / Sunday[last]) + hours{1}; };
  bool summer = instant >= lastSunday(March) && instant < lastSunday(October);
  return summer ? hours{2} : hours{1};
}

// In Berlin summer time begins on 29 March 2026 at 02:00, which becomes 03:00, and ends on
// 25 October 2026 at 03:00, which becomes 02:00 again.
inline constexpr CalendarSlotCase kCalendarSlotCases[] = {
    // Strictly after: the slot itself is not the next one.
    {"Europe/Berlin", "0 2 * * *", "2026-01-10T01:59:59+01:00", "2026-01-10T02:00:00+01:00"},
    {"Europe/Berlin", "0 2 * * *", "2026-01-10T02:00:00+01:00", "2026-01-11T02:00:00+01:00"},
    {"Europe/Berlin", "* * * * *", "2026-01-10T02:00:59+01:00", "2026-01-10T02:01:00+01:00"},
    // Spring: a time in the skipped hour runs once, at the first minute after the gap.
    {"Europe/Berlin", "0 2 * * *", "2026-03-28T12:00:00+01:00", "2026-03-29T03:00:00+02:00"},
    {"Europe/Berlin", "30 2 * * *", "2026-03-28T12:00:00+01:00", "2026-03-29T03:00:00+02:00"},
    {"Europe/Berlin", "30 2 * * *", "2026-03-29T03:00:00+02:00", "2026-03-30T02:30:00+02:00"},
    {"Europe/Berlin", "*/15 * * * *", "2026-03-29T01:50:00+01:00", "2026-03-29T03:00:00+02:00"},
    {"Europe/Berlin", "*/15 * * * *", "2026-03-29T03:00:00+02:00", "2026-03-29T03:15:00+02:00"},
    {"Europe/Berlin", "* * * * *", "2026-03-29T01:59:10+01:00", "2026-03-29T03:00:00+02:00"},
    {"Europe/Berlin", "0 3 * * *", "2026-03-29T01:00:00+01:00", "2026-03-29T03:00:00+02:00"},
    {"Europe/Berlin", "0 1 * * *", "2026-03-29T01:00:00+01:00", "2026-03-30T01:00:00+02:00"},
    // Autumn: a time in the repeated hour runs at its first occurrence only.
    {"Europe/Berlin", "30 2 * * *", "2026-10-24T12:00:00+02:00", "2026-10-25T02:30:00+02:00"},
    {"Europe/Berlin", "30 2 * * *", "2026-10-25T02:30:00+02:00", "2026-10-26T02:30:00+01:00"},
    {"Europe/Berlin", "0 * * * *", "2026-10-25T01:30:00+02:00", "2026-10-25T02:00:00+02:00"},
    {"Europe/Berlin", "0 * * * *", "2026-10-25T02:00:00+02:00", "2026-10-25T03:00:00+01:00"},
    {"Europe/Berlin", "* * * * *", "2026-10-25T02:59:30+02:00", "2026-10-25T03:00:00+01:00"},
    {"Europe/Berlin", "* * * * *", "2026-10-25T02:10:00+01:00", "2026-10-25T03:00:00+01:00"},
    {"Europe/Berlin", "0 3 * * *", "2026-10-25T02:30:00+01:00", "2026-10-25T03:00:00+01:00"},
    // Leap days and month ends.
    {"Europe/Berlin", "0 0 29 2 *", "2026-03-01T00:00:00+01:00", "2028-02-29T00:00:00+01:00"},
    {"Europe/Berlin", "0 12 29 2 *", "2024-02-28T13:00:00+01:00", "2024-02-29T12:00:00+01:00"},
    {"Europe/Berlin", "0 0 * * *", "2024-02-28T23:59:00+01:00", "2024-02-29T00:00:00+01:00"},
    {"Europe/Berlin", "0 0 * * *", "2026-02-28T23:59:00+01:00", "2026-03-01T00:00:00+01:00"},
    {"Europe/Berlin", "0 0 31 * *", "2026-04-01T00:00:00+02:00", "2026-05-31T00:00:00+02:00"},
    {"Europe/Berlin", "0 0 30 * *", "2026-01-30T00:00:00+01:00", "2026-03-30T00:00:00+02:00"},
    {"Europe/Berlin", "@monthly", "2026-01-31T12:00:00+01:00", "2026-02-01T00:00:00+01:00"},
    {"Europe/Berlin", "0 0 1 * *", "2026-12-31T23:59:59+01:00", "2027-01-01T00:00:00+01:00"},
    {"Europe/Berlin", "@yearly", "2026-01-01T00:00:00+01:00", "2027-01-01T00:00:00+01:00"},
    // Weekdays, and the either-day rule when both day fields are restricted.
    {"Europe/Berlin", "*/15 8-18 * * MON-FRI", "2026-02-06T18:45:00+01:00",
     "2026-02-09T08:00:00+01:00"},
    {"Europe/Berlin", "*/15 8-18 * * MON-FRI", "2026-02-09T07:59:00+01:00",
     "2026-02-09T08:00:00+01:00"},
    {"Europe/Berlin", "@weekly", "2026-02-04T09:00:00+01:00", "2026-02-08T00:00:00+01:00"},
    {"Europe/Berlin", "0 0 * * 7", "2026-02-04T09:00:00+01:00", "2026-02-08T00:00:00+01:00"},
    {"Europe/Berlin", "0 0 13 * FRI", "2026-02-01T00:00:00+01:00", "2026-02-06T00:00:00+01:00"},
    {"Europe/Berlin", "0 0 1-7 * MON", "2026-02-08T00:00:00+01:00", "2026-02-09T00:00:00+01:00"},
    {"Europe/Berlin", "0 0 1-31 * MON", "2026-02-10T00:00:00+01:00", "2026-02-11T00:00:00+01:00"},
    {"Europe/Berlin", "0 0 * * MON", "2026-02-10T00:00:00+01:00", "2026-02-16T00:00:00+01:00"},
    {"Europe/Berlin", "0 0 */2 * FRI", "2026-02-01T00:00:00+01:00", "2026-02-13T00:00:00+01:00"},
    {"Europe/Berlin", "0 0 29 2 */7", "2026-01-01T00:00:00+01:00", "2032-02-29T00:00:00+01:00"},
    {"UTC", "0 0 * * *", "2026-03-29T00:30:00+00:00", "2026-03-30T00:00:00+00:00"},
    {"UTC", "0 2 * * *", "2026-03-28T12:00:00+00:00", "2026-03-29T02:00:00+00:00"},
};

}  // namespace planomat::testing
