// The zone the page names: the server's, with its offset at the instant asked about.

#include <gtest/gtest.h>

#include <chrono>

#include "support/time_zone_fixture.hpp"
#include "web/live_status.hpp"

namespace planomat {
namespace {

using namespace std::chrono_literals;

const auto kStart = std::chrono::system_clock::time_point{} + 1'772'442'000s;  // 2 March 2026

class LiveZone : public testing::TimeZoneFixture {};

TEST_F(LiveZone, NamesTheServersZoneAndItsOffsetAtThatInstant) {
  useZone("UTC0");
  EXPECT_EQ(zoneJson(kStart), "{\"name\":\"UTC\",\"offset\":\"+00:00\"}");
  useZone("CET-1CEST,M3.5.0,M10.5.0/3");
  EXPECT_EQ(zoneJson(kStart), "{\"name\":\"CET\",\"offset\":\"+01:00\"}");
  EXPECT_EQ(zoneJson(kStart + 24h * 120), "{\"name\":\"CEST\",\"offset\":\"+02:00\"}");
  useZone("<-0330>3:30");  // a zone without a name of its own
  EXPECT_EQ(zoneJson(kStart), "{\"name\":\"UTC-03:30\",\"offset\":\"-03:30\"}");
}

}  // namespace
}  // namespace planomat
