#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.hpp"

namespace planomat {

// A five-field calendar schedule (minute, hour, day of month, month, day of week) as the
// set of values each field allows: bit n stands for value n.
struct CalendarSchedule {
  std::uint64_t minutes = 0;    // 0-59
  std::uint32_t hours = 0;      // 0-23
  std::uint32_t monthDays = 0;  // 1-31
  std::uint16_t months = 0;     // 1-12
  std::uint8_t weekdays = 0;    // 0-6, Sunday is 0
  // A day field that begins with "*" (also "*/2") leaves the day to the other field alone;
  // when neither does, a day matches if either field allows it.
  bool monthDayStar = false;
  bool weekdayStar = false;

  bool operator==(const CalendarSchedule&) const = default;
};

// The classic five fields separated by blanks or tabs, with lists, ranges and steps
// ("*/15", "1-5", "8-18/2"), month and weekday names in any letter case, 0 or 7 for Sunday,
// or one of the macros @hourly, @daily, @midnight, @weekly, @monthly, @yearly, @annually.
// An expression that can never match (such as "0 0 30 2 *") is an error too.
Result<CalendarSchedule> parseCalendar(std::string_view text);

}  // namespace planomat
