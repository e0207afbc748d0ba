#include "platform/wall_clock_watch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "base/condition_variable.hpp"
#include "base/mutex.hpp"
#include "support/clock_set.hpp"

namespace planomat {
namespace {

using namespace std::chrono_literals;

// Counts the calls of a watch and lets the test wait for them.
class Calls {
 public:
  std::function<void()> counter() {
    return [this] {
      MutexLock lock(mutex_);
      ++count_;
      changed_.notifyAll();
    };
  }

  bool waitFor(int count) {
    MutexLock lock(mutex_);
    return changed_.waitFor(mutex_, 10s, [&]() REQUIRES(mutex_) { return count_ >= count; });
  }

  int count() {
    MutexLock lock(mutex_);
    return count_;
  }

 private:
  Mutex mutex_;
  ConditionVariable changed_;
  int count_ GUARDED_BY(mutex_) = 0;
};

// The system's own notice: set up and ended at once, several side by side, without a call
// while the clock only runs on.
TEST(WallClockWatch, StartsAndEndsAtOnceSideBySide) {
  Calls calls;
  for (int round = 0; round < 3; ++round) {
    auto first = platform::watchWallClock(calls.counter());
    auto second = platform::watchWallClock(calls.counter());
    ASSERT_TRUE(first) << first.error().message;
    ASSERT_TRUE(second) << second.error().message;
  }
  EXPECT_EQ(calls.count(), 0);
}

// Each watch is told of each set clock, and the watch keeps watching after one.
TEST(WallClockWatch, TellsEachWatchOfEachSetClock) {
  Calls calls;
  auto first = platform::watchWallClock(calls.counter());
  auto second = platform::watchWallClock(calls.counter());
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_TRUE(second) << second.error().message;
  if (std::string refused = testing::announceWallClockSet(); !refused.empty()) {
    GTEST_SKIP() << refused;
  }
  ASSERT_TRUE(calls.waitFor(2)) << calls.count() << " of 2 watches told";
  ASSERT_TRUE(testing::announceWallClockSet().empty());
  EXPECT_TRUE(calls.waitFor(4)) << calls.count() << " of 4 calls";
}

}  // namespace
}  // namespace planomat
