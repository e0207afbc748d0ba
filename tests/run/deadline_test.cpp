#include "run/deadline.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace planomat {
namespace {

using namespace std::chrono_literals;

TEST(Deadline, LimitOfZeroOrLessHasEndedByTimeout) {
  for (Duration limit : {Duration::zero(), -1ns, Duration::min()}) {
    Deadline deadline(limit);
    EXPECT_EQ(deadline.end(), DeadlineEnd::timeout) << limit.count();
    deadline.cancel();
    EXPECT_EQ(deadline.end(), DeadlineEnd::timeout) << "the first way counts";
  }
}

TEST(Deadline, CancelEndsItAndStaysTheWayItEnded) {
  Deadline deadline(50ms);
  EXPECT_EQ(deadline.end(), std::nullopt);
  deadline.cancel();
  std::this_thread::sleep_for(80ms);
  EXPECT_EQ(deadline.end(), DeadlineEnd::cancellation);
}

TEST(Deadline, TimeoutNoticedByALateCancel) {
  Deadline deadline(20ms);
  std::this_thread::sleep_for(40ms);
  deadline.cancel();
  EXPECT_EQ(deadline.end(), DeadlineEnd::timeout);
}

TEST(Deadline, LimitBeyondTheClockNeverEndsByItself) {
  Deadline deadline(Duration::max());
  EXPECT_EQ(deadline.end(), std::nullopt);
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
  });
  EXPECT_FALSE(deadline.waitForEnd(stop.get_token()));
}

TEST(Deadline, WaitForEndWakesOnTimeoutAndOnCancel) {
  Deadline timed(30ms);
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(timed.waitForEnd({}));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 30ms);

  Deadline cancelled(1h);
  std::jthread canceller([&] {
    std::this_thread::sleep_for(20ms);
    cancelled.cancel();
  });
  EXPECT_TRUE(cancelled.waitForEnd({}));
  EXPECT_EQ(cancelled.end(), DeadlineEnd::cancellation);
}

}  // namespace
}  // namespace planomat
