// The slot table again, in the service's own local zone as the platform reports it, the zone
// given as a POSIX TZ rule (the Windows platform takes the system's zone and ignores TZ).

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string_view>

#include "schedule/calendar.hpp"
#include "schedule/calendar_cases.hpp"
#include "schedule/calendar_slot.hpp"
#include "support/time_zone_fixture.hpp"

namespace planomat {
namespace {

using namespace std::chrono;
using testing::instant;

// POSIX rules, so that no zone database is needed.
const char* zoneRule(std::string_view name) {
  return name == "Europe/Berlin" ? "CET-1CEST,M3.5.0,M10.5.0/3" : "UTC0";
}

class CalendarLocalZone : public testing::TimeZoneFixture,
                          public ::testing::WithParamInterface<testing::CalendarSlotCase> {};

TEST_P(CalendarLocalZone, GivesTheSlotOfTheTable) {
  const testing::CalendarSlotCase& c = GetParam();
  useZone(zoneRule(c.zone));
  Result<CalendarSchedule> schedule = parseCalendar(c.expression);
  ASSERT_TRUE(schedule);
  std::optional<sys_seconds> slot = nextCalendarSlot(*schedule, instant(c.after));
  ASSERT_TRUE(slot);
  EXPECT_EQ(*slot, instant(c.expected)) << "expected " << c.expected;
}

INSTANTIATE_TEST_SUITE_P(Table, CalendarLocalZone,
                         ::testing::ValuesIn(testing::kCalendarSlotCases));

}  // namespace
}  // namespace planomat
