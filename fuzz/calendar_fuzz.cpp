// The calendar parser on any text: no crash, no undefined behaviour. A schedule it accepts
// always has a next slot, strictly after the reference time, on a whole minute, whose local
// time matches the schedule or ends a daylight-saving gap; letter case and the blanks between
// fields change nothing.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/ascii.hpp"
#include "fuzz_check.hpp"
#include "schedule/calendar.hpp"
#include "schedule/calendar_cases.hpp"
#include "schedule/calendar_slot.hpp"

namespace {

using namespace std::chrono;
using planomat::CalendarSchedule;
using planomat::fuzz::check;

bool allows(std::uint64_t bits, unsigned value) { return (bits >> value & 1) != 0; }

// The schedule read directly from its fields, apart from the slot search's own shortcuts.
bool matches(const CalendarSchedule& s, local_seconds local) {
  local_days day = floor<days>(local);
  year_month_day date(day);
  hh_mm_ss time(local - day);
  bool monthDay = allows(s.monthDays, static_cast<unsigned>(date.day()));
  bool weekdayMatch = allows(s.weekdays, weekday(day).c_encoding());
  bool dayMatch =
      s.monthDayStar || s.weekdayStar ? monthDay && weekdayMatch : monthDay || weekdayMatch;
  return dayMatch && allows(s.months, static_cast<unsigned>(date.month())) &&
         allows(s.hours, static_cast<unsigned>(time.hours().count())) &&
         allows(s.minutes, static_cast<unsigned>(time.minutes().count()));
}

void checkSlotAfter(const CalendarSchedule& schedule, sys_seconds after) {
  using planomat::testing::berlinOffset;
  std::optional<sys_seconds> slot = planomat::nextCalendarSlot(schedule, after, berlinOffset);
  check(slot.has_value(), "an accepted schedule has a next slot");
  check(*slot > after, "the slot is strictly after the reference time");
  check(slot->time_since_epoch() % minutes{1} == seconds{0}, "the slot is on a whole minute");
  local_seconds local{(*slot + berlinOffset(*slot)).time_since_epoch()};
  bool gapEnd = berlinOffset(*slot - minutes{1}) < berlinOffset(*slot);
  check(matches(schedule, local) || gapEnd, "the slot's local time matches the schedule");
}

std::string upperCase(std::string text) {
  for (char& c : text) c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto schedule = planomat::parseCalendar(text);
  if (!schedule) return 0;

  auto upper = planomat::parseCalendar(upperCase(text));
  check(upper && *upper == *schedule, "letter case changes nothing");
  std::string spaced;
  for (char c : text)
    spaced += planomat::ascii::isBlank(c) ? std::string(" \t ") : std::string(1, c);
  auto respaced = planomat::parseCalendar(spaced);
  check(respaced && *respaced == *schedule, "the blanks between fields change nothing");

  // Just before both of Berlin's clock changes in 2026, and on the eve of a leap day.
  for (const char* after : {"2026-03-29T01:59:30+01:00", "2026-10-25T02:59:30+02:00",
                            "2028-02-28T23:59:00+01:00", "2026-01-01T00:00:00+01:00"}) {
    checkSlotAfter(*schedule, planomat::testing::instant(after));
  }
  return 0;
}
