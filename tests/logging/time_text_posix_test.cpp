// The time texts in zones given as POSIX TZ rules, which only the POSIX platform reads.

#include "logging/time_text.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <regex>
#include <string>

#include "support/time_zone_fixture.hpp"

namespace planomat {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

using ZoneFixture = planomat::testing::TimeZoneFixture;

constexpr const char* kUtc = "UTC0";
constexpr const char* kBerlin = "CET-1CEST,M3.5.0,M10.5.0/3";
constexpr const char* kUnnamedPlusThree = "<+03>-3";
constexpr const char* kNewfoundland = "NST3:30NDT,M3.2.0,M11.1.0";

system_clock::time_point at(sys_days day, nanoseconds timeOfDay) {
  return system_clock::time_point(
      duration_cast<system_clock::duration>(day.time_since_epoch() + timeOfDay));
}

// 2025-03-04 04:06:07 UTC plus the given fraction: winter, so Berlin is one hour ahead.
system_clock::time_point winterMorning(nanoseconds fraction) {
  return at(2025y / March / 4, 4h + 6min + 7s + fraction);
}

struct Rfc3339Case {
  const char* zone;
  system_clock::time_point wall;
  std::string expected;
};

// Names each case by its expected text, so a failing row is found at once.
void PrintTo(const Rfc3339Case& c, std::ostream* out) { *out << c.expected; }

class Rfc3339Text : public ZoneFixture, public ::testing::WithParamInterface<Rfc3339Case> {};

TEST_P(Rfc3339Text, WritesLocalTimeWithTrimmedFraction) {
  useZone(GetParam().zone);
  EXPECT_EQ(rfc3339(GetParam().wall), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Rfc3339Text,
    ::testing::Values(
        Rfc3339Case{kBerlin, winterMorning(250ms), "2025-03-04T05:06:07.25+01:00"},
        Rfc3339Case{kBerlin, winterMorning(0ns), "2025-03-04T05:06:07+01:00"},
        Rfc3339Case{kBerlin, winterMorning(1ns), "2025-03-04T05:06:07.000000001+01:00"},
        Rfc3339Case{kBerlin, winterMorning(123456789ns), "2025-03-04T05:06:07.123456789+01:00"},
        Rfc3339Case{kBerlin, at(2025y / July / 1, 22h), "2025-07-02T00:00:00+02:00"},
        Rfc3339Case{kUtc, winterMorning(500ms), "2025-03-04T04:06:07.5Z"},
        Rfc3339Case{kUnnamedPlusThree, winterMorning(0ns), "2025-03-04T07:06:07+03:00"},
        Rfc3339Case{kNewfoundland, winterMorning(0ns), "2025-03-04T00:36:07-03:30"},
        Rfc3339Case{kUtc, at(1999y / December / 31, 23h + 59min + 59s + 999999999ns),
                    "1999-12-31T23:59:59.999999999Z"}));

using StartTimeText = ZoneFixture;

TEST_F(StartTimeText, WritesDateTimeOffsetZoneAndMonotonicReading) {
  useZone(kBerlin);
  TimePoint time{at(2024y / March / 5, 8h + 7min + 3s + 250ms), steady_clock::now()};
  std::string text = startTimeText(time);
  EXPECT_TRUE(text.starts_with("2024-03-05 09:07:03.25 +0100 CET m=+")) << text;
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(.* m=\+(0|[1-9][0-9]*)\.[0-9]{9})"))) << text;
}

struct StartZoneCase {
  const char* zone;
  system_clock::time_point wall;
  std::string expectedPrefix;
};

void PrintTo(const StartZoneCase& c, std::ostream* out) { *out << c.expectedPrefix; }

class StartTimeZones : public ZoneFixture, public ::testing::WithParamInterface<StartZoneCase> {};

TEST_P(StartTimeZones, NamesTheZoneOrRepeatsTheOffset) {
  useZone(GetParam().zone);
  std::string text = startTimeText(TimePoint{GetParam().wall, steady_clock::now()});
  EXPECT_EQ(text.substr(0, text.find(" m=")), GetParam().expectedPrefix);
}

INSTANTIATE_TEST_SUITE_P(
    Table, StartTimeZones,
    ::testing::Values(
        StartZoneCase{kBerlin, at(2024y / July / 5, 8h), "2024-07-05 10:00:00 +0200 CEST"},
        StartZoneCase{kUtc, winterMorning(0ns), "2025-03-04 04:06:07 +0000 UTC"},
        StartZoneCase{kUnnamedPlusThree, winterMorning(10ms), "2025-03-04 07:06:07.01 +0300 +0300"},
        StartZoneCase{kNewfoundland, winterMorning(0ns), "2025-03-04 00:36:07 -0330 NST"}));

TEST_F(StartTimeText, ZeroTimeHasNoMonotonicPart) {
  useZone(kUtc);
  EXPECT_EQ(startTimeText(TimePoint{}), "1970-01-01 00:00:00 +0000 UTC");
}

using LogTimestamp = ZoneFixture;

TEST_F(LogTimestamp, UsesSlashesAndWholeSecondsInLocalTime) {
  useZone(kBerlin);
  EXPECT_EQ(logTimestamp(at(2024y / March / 5, 8h + 7min + 3s + 999ms)), "2024/03/05 09:07:03");
}

}  // namespace
}  // namespace planomat
