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

}  // namespace
}  // namespace planomat
