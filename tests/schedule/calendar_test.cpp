#include "schedule/calendar.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "schedule/calendar_cases.hpp"
#include "schedule/calendar_slot.hpp"
#include "support/result_text.hpp"

namespace planomat {
namespace {

using namespace std::chrono;
using testing::errorText;
using testing::instant;

// ---- parsing ----

CalendarSchedule parsed(const std::string& text) {
  Result<CalendarSchedule> schedule = parseCalendar(text);
  EXPECT_TRUE(schedule) << '"' << text << "\": " << errorText(schedule);
  return schedule.value_or(CalendarSchedule{});
}

struct SpellingCase {
  std::string text;
  std::string sameAs;
};

void PrintTo(const SpellingCase& c, std::ostream* out) { *out << '"' << c.text << '"'; }

class CalendarSpelling : public ::testing::TestWithParam<SpellingCase> {};

TEST_P(CalendarSpelling, MeansTheSameAsThePlainForm) {
  EXPECT_EQ(parsed(GetParam().text), parsed(GetParam().sameAs));
}

INSTANTIATE_TEST_SUITE_P(
    Table, CalendarSpelling,
    ::testing::Values(
        SpellingCase{"@hourly", "0 * * * *"}, SpellingCase{"@daily", "0 0 * * *"},
        SpellingCase{"@midnight", "0 0 * * *"}, SpellingCase{"@weekly", "0 0 * * 0"},
        SpellingCase{"@monthly", "0 0 1 * *"}, SpellingCase{"@yearly", "0 0 1 1 *"},
        SpellingCase{"@annually", "0 0 1 1 *"}, SpellingCase{"@DAILY", "0 0 * * *"},
        SpellingCase{"*/15 * * * *", "0,15,30,45 * * * *"},
        SpellingCase{"0 8-18/2 * * *", "0 8,10,12,14,16,18 * * *"},
        SpellingCase{"0 1-5 * * *", "0 1,2,3,4,5 * * *"},
        SpellingCase{"0 0 * JAN-mar,Dec *", "0 0 * 1-3,12 *"},
        SpellingCase{"0 0 * * mon-FRI", "0 0 * * 1-5"}, SpellingCase{"0 0 * * Sun", "0 0 * * 0"},
        SpellingCase{"0 0 * * 7", "0 0 * * 0"}, SpellingCase{"0 0 * * 5-7", "0 0 * * 0,5,6"},
        SpellingCase{"0 0 * * 0-6/2", "0 0 * * 0,2,4,6"},
        SpellingCase{"0 0 1-31 * *", "0 0 1-31 * *"},
        SpellingCase{"  0\t2 \t *  * *\t", "0 2 * * *"}, SpellingCase{"00 02 * * *", "0 2 * * *"}));

class CalendarReject : public ::testing::TestWithParam<std::string> {};

TEST_P(CalendarReject, IsNoSchedule) {
  Result<CalendarSchedule> schedule = parseCalendar(GetParam());
  EXPECT_FALSE(schedule) << '"' << GetParam() << '"';
}

INSTANTIATE_TEST_SUITE_P(Table, CalendarReject,
                         ::testing::Values(
                             // Not five fields: empty, too few, a seconds or year field.
                             "", " \t ", "* * * *", "0 * * * * *", "0 0 2 * * * 2026",
                             // Out of range.
                             "60 * * * *", "* 24 * * *", "* * 0 * *", "* * 32 * *", "* * * 0 *",
                             "* * * 13 *", "* * * * 8", "-1 * * * *", "1000 * * * *",
                             // Malformed lists, ranges and steps.
                             "5-1 * * * *", "*/0 * * * *", "*/61 * * * *", "5/15 * * * *",
                             "1,,2 * * * *", ",1 * * * *", "1- * * * *", "-5 * * * *",
                             "1-2-3 * * * *", "*/ * * * *", "*/x * * * *", "** * * * *",
                             "*1 * * * *", "1.5 * * * *", "+1 * * * *", "0x1 * * * *",
                             // Names only where they belong, three letters only.
                             "0 0 * MON *", "0 0 * * JAN", "0 0 * january *", "0 0 * * monday",
                             "jan * * * *", "0 0 * * FRI-MON",
                             // Not the classic syntax.
                             "0 0 L * *", "0 0 15W * *", "0 0 * * 5#3", "0 0 * * 5L", "0 0 ? * *",
                             "0 0 LW * *", "H * * * *", "@reboot", "@every 5m", "@daily 1", "@",
                             "@ daily", "*,* * * * *x",
                             // Never matches.
                             "0 0 30 2 *", "0 0 31 4,6,9,11 *", "0 0 31 2 */2", "0 0 30,31 feb *"));

TEST(Calendar, NeverMatchingIsToldApartFromMalformed) {
  EXPECT_EQ(errorText(parseCalendar("0 0 30 2 *")), "the calendar schedule never matches a day");
  EXPECT_EQ(errorText(parseCalendar("60 * * * *")), "minute field: \"60\" is out of range 0-59");
  EXPECT_EQ(errorText(parseCalendar("0 * * * * *")), "a calendar schedule has five fields, not 6");
  // With both day fields restricted, the weekday alone finds days.
  EXPECT_TRUE(parseCalendar("0 0 30 2 MON"));
}

// ---- the next slot, with a modelled zone so that it runs the same on every platform ----

UtcOffsetAt modelledZone(std::string_view name) {
  if (name == "Europe/Berlin") return testing::berlinOffset;
  return [](sys_seconds) { return seconds{0}; };
}

class CalendarSlot : public ::testing::TestWithParam<testing::CalendarSlotCase> {};

TEST_P(CalendarSlot, IsTheFirstMatchingMinuteStrictlyAfter) {
  const testing::CalendarSlotCase& c = GetParam();
  std::optional<sys_seconds> slot =
      nextCalendarSlot(parsed(c.expression), instant(c.after), modelledZone(c.zone));
  ASSERT_TRUE(slot);
  EXPECT_EQ(*slot, instant(c.expected))
      << "expected " << c.expected << ", got " << (*slot - instant(c.expected)).count() << " s off";
}

INSTANTIATE_TEST_SUITE_P(Table, CalendarSlot, ::testing::ValuesIn(testing::kCalendarSlotCases));

TEST(CalendarSlot, CountsStrictlyAfterToTheNanosecond) {
  CalendarSchedule daily = parsed("0 0 * * *");
  auto utc = modelledZone("UTC");
  sys_seconds midnight = instant("2026-06-02T00:00:00+00:00");
  // The clock's smallest step: a nanosecond with libstdc++, a microsecond with libc++.
  constexpr system_clock::duration tick{1};
  EXPECT_EQ(nextCalendarSlot(daily, midnight - tick, utc), midnight);
  EXPECT_EQ(nextCalendarSlot(daily, midnight, utc), midnight + days{1});
  EXPECT_EQ(nextCalendarSlot(daily, midnight + tick, utc), midnight + days{1});
}

TEST(CalendarSlot, EndsWithTheClocksRange) {
  auto utc = modelledZone("UTC");
  // 29 February on a Sunday: 2256 and 2260 are a Friday and a Wednesday, and the next one
  // after April 2262.
  CalendarSchedule rare = parsed("0 0 29 2 */7");
  EXPECT_EQ(nextCalendarSlot(rare, instant("2256-03-01T00:00:00+00:00"), utc), std::nullopt);
  EXPECT_EQ(nextCalendarSlot(parsed("* * * * *"), system_clock::time_point::max(), utc),
            std::nullopt);
}

}  // namespace
}  // namespace planomat
