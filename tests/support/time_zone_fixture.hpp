#pragma once

#include <gtest/gtest.h>

#include <ctime>

#include "support/scoped_environment.hpp"

namespace planomat::testing {

// Sets the process's time zone for one test and puts the earlier one back afterwards.
class TimeZoneFixture : public ::testing::Test {
 protected:
  void TearDown() override {
    zone_.restore();
    tzset();  // the C library reads TZ again only when asked
  }

  void useZone(const char* zone) {
    zone_.set(zone);
    tzset();
  }

 private:
  ScopedEnvironment zone_{"TZ"};
};

}  // namespace planomat::testing
