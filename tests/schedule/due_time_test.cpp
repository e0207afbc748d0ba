#include "schedule/due_time.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace planomat {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// A fixed reading, so that no slot lies within a moment of it: 2026-01-10 12:00:20 UTC.
const TimePoint kNow{sys_days(2026y / January / 10) + 12h + 20s, steady_clock::time_point(1000h)};

struct DurationDueCase {
  std::string interval;
  Duration expected;
};

void PrintTo(const DurationDueCase& c, std::ostream* out) { *out << '"' << c.interval << '"'; }

class DurationDue : public ::testing::TestWithParam<DurationDueCase> {};

TEST_P(DurationDue, KeepsItsMeaningOnTheMonotonicClock) {
  std::optional<DueTime> due = nextDueTime(GetParam().interval, kNow);
  ASSERT_TRUE(due);
  EXPECT_EQ(due->delay, GetParam().expected);
  EXPECT_EQ(due->at.wall, kNow.wall + GetParam().expected);
  EXPECT_EQ(due->at.mono, kNow.mono + GetParam().expected);
  EXPECT_FALSE(due->onWallClock);
  EXPECT_TRUE(hasSchedule(GetParam().interval));
}

INSTANTIATE_TEST_SUITE_P(Table, DurationDue,
                         ::testing::Values(DurationDueCase{"5m", 5min}, DurationDueCase{"90s", 90s},
                                           DurationDueCase{"1h30m", 90min},
                                           DurationDueCase{".5h", 30min},
                                           DurationDueCase{"+2h", 2h}));

class NotDue : public ::testing::TestWithParam<std::string> {};

TEST_P(NotDue, MeansNoSchedule) {
  EXPECT_FALSE(nextDueTime(GetParam(), kNow));
  EXPECT_FALSE(hasSchedule(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Table, NotDue,
                         ::testing::Values("", "0", "0s", "-5m", "abc", "5 m", "5m ", "0 0 30 2 *",
                                           "0 0 * * * *", "@reboot"));

TEST(CalendarDue, IsTheNextSlotAndWakesWithinAMinute) {
  // The service's own zone, whichever it is: the next full hour comes within an hour.
  std::optional<DueTime> due = nextDueTime("0 * * * *", kNow);
  ASSERT_TRUE(due);
  EXPECT_TRUE(due->onWallClock);
  Duration untilSlot = due->at.wall - kNow.wall;
  EXPECT_GT(untilSlot, 0s);
  EXPECT_LE(untilSlot, 1h);
  EXPECT_EQ(due->at.wall.time_since_epoch() % 1min, 0s) << "on a minute boundary";
  EXPECT_EQ(due->at.mono - kNow.mono, untilSlot);
  EXPECT_EQ(due->delay, 1min);
  EXPECT_TRUE(hasSchedule("0 * * * *"));
}

TEST(CalendarDue, WaitsOnlyUntilASlotLessThanAMinuteAway) {
  std::optional<DueTime> due = nextDueTime("* * * * *", kNow);
  ASSERT_TRUE(due);
  EXPECT_EQ(due->at.wall, kNow.wall + 40s);
  EXPECT_EQ(due->delay, 40s);
}

TEST(CalendarDue, RunsOnlyOnceTheWallClockHasReachedTheSlot) {
  std::optional<DueTime> slot = nextDueTime("0 * * * *", kNow);
  ASSERT_TRUE(slot);
  // The timer woke to look, or the clock was set back an hour: not yet.
  EXPECT_TRUE(firesEarly(*slot, kNow.wall + 1min));
  EXPECT_TRUE(firesEarly(*slot, slot->at.wall - 1h));
  // The clock's smallest step: a nanosecond with libstdc++, a microsecond with libc++.
  EXPECT_TRUE(firesEarly(*slot, slot->at.wall - system_clock::duration{1}));
  // On time, or late after a sleep or a clock set forward: it runs.
  EXPECT_FALSE(firesEarly(*slot, slot->at.wall));
  EXPECT_FALSE(firesEarly(*slot, slot->at.wall + 3h));

  // A duration's timer runs whenever it fires, whatever the wall clock says.
  std::optional<DueTime> interval = nextDueTime("5m", kNow);
  ASSERT_TRUE(interval);
  EXPECT_FALSE(firesEarly(*interval, kNow.wall));
}

// After the wall clock was set: the timer armed at kNow for the interval's due time, the clock
// then set by `change` and `elapsed` passed on the monotonic clock.
struct ClockSetCase {
  std::string name;
  std::string interval;
  Duration change;
  Duration elapsed;
  Duration expectedWall;  // of the new due time, from kNow's wall reading
  Duration expectedDelay;
  bool sameMono;  // due at the monotonic instant it had
};

void PrintTo(const ClockSetCase& c, std::ostream* out) { *out << c.name; }

class ClockSetDue : public ::testing::TestWithParam<ClockSetCase> {};

TEST_P(ClockSetDue, FollowsTheWallClockForASlotAndKeepsADurationsSpacing) {
  const ClockSetCase& c = GetParam();
  std::optional<DueTime> armed = nextDueTime(c.interval, kNow);
  ASSERT_TRUE(armed);
  TimePoint now{kNow.wall + duration_cast<system_clock::duration>(c.elapsed + c.change),
                kNow.mono + c.elapsed};
  std::optional<DueTime> due = dueAfterClockSet(c.interval, armed->at, now);
  ASSERT_TRUE(due);
  EXPECT_EQ(due->at.wall, kNow.wall + c.expectedWall);
  EXPECT_EQ(due->delay, c.expectedDelay);
  EXPECT_EQ(due->onWallClock, armed->onWallClock);
  steady_clock::time_point expectedMono =
      c.sameMono ? armed->at.mono : now.mono + (due->at.wall - now.wall);
  EXPECT_EQ(due->at.mono, expectedMono);
}

// From 12:00:20 the slots of "* * * * *" are 12:01, 12:02, ...; of "*/5 * * * *" 12:05, ...
INSTANTIATE_TEST_SUITE_P(
    Table, ClockSetDue,
    ::testing::Values(
        ClockSetCase{"slot_clock_set_back_two_hours", "* * * * *", -2h, 10s, -2h + 40s, 30s, false},
        ClockSetCase{"slot_clock_set_back_a_second", "*/5 * * * *", -1s, 0s, 4min + 40s, 1min,
                     false},
        ClockSetCase{"slot_clock_set_on_short_of_it", "*/5 * * * *", 2min, 0s, 4min + 40s, 1min,
                     false},
        ClockSetCase{"slot_passed_by_the_change_is_due_at_once", "*/5 * * * *", 10min, 30s,
                     4min + 40s, 0s, true},
        ClockSetCase{"slot_reached_exactly_is_due_at_once", "*/5 * * * *", 4min + 30s, 10s,
                     4min + 40s, 0s, true},
        ClockSetCase{"duration_with_the_clock_set_back", "5m", -2h, 1min, -2h + 5min, 4min, true},
        ClockSetCase{"duration_with_the_clock_set_on", "5m", 3h, 1min, 3h + 5min, 4min, true}));

TEST(ClockSetDue, GivesNoneWhereTheTextSchedulesNothing) {
  EXPECT_FALSE(dueAfterClockSet("", kNow, kNow));
  EXPECT_FALSE(dueAfterClockSet("0 0 30 2 *", kNow, kNow));
}

}  // namespace
}  // namespace planomat
