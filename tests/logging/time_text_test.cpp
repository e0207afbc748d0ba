// The time texts' parts that do not depend on the zone; the zone-given texts are in
// time_posix_test.cpp.

#include "logging/time_text.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/time_zone_fixture.hpp"

namespace planomat {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

using StartTimeText = planomat::testing::TimeZoneFixture;

constexpr const char* kUtc = "UTC0";

TEST_F(StartTimeText, CountsTheMonotonicReadingFromProcessStart) {
  useZone(kUtc);
  TimePoint first = TimePoint::now();
  TimePoint later{first.wall, first.mono + 1500ms};
  auto seconds = [](const std::string& text) {
    return std::stod(text.substr(text.find("m=+") + 3));
  };
  double elapsed = seconds(startTimeText(later)) - seconds(startTimeText(first));
  EXPECT_NEAR(elapsed, 1.5, 1e-6);
  // The process began moments ago, not at the clock's own epoch.
  EXPECT_LT(seconds(startTimeText(first)), 3600.0);
}

TEST(TimePoint, DefaultIsTheZeroTimeAndNowIsNot) {
  EXPECT_TRUE(TimePoint{}.isZero());
  EXPECT_FALSE(TimePoint::now().isZero());
}

}  // namespace
}  // namespace planomat
