/*
 * Checks how the waits of ConditionVariable end: by notification, by time limit or by stop
 * request. One thread waits on a small flag while another sets it or requests the stop, and the
 * wait's result is the value of the condition at its end.
 */
#include "base/condition_variable.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stop_token>
#include <thread>

namespace planomat {
namespace {

using namespace std::chrono_literals;

// A flag that one thread sets under the mutex and another waits for.
class Flag {
 public:
  void set() {
    {
      // The flag changes under the mutex, so a waiter cannot miss the change between testing it
      // and falling asleep.
      MutexLock lock(mutex_);
      set_ = true;
    }
    changed_.notifyAll();
  }

  bool waitFor(std::chrono::steady_clock::duration limit) {
    MutexLock lock(mutex_);
    // Clang's thread safety analysis looks at a lambda on its own, so it has to state that the
    // mutex is held.
    return changed_.waitFor(mutex_, limit, [this]() REQUIRES(mutex_) { return set_; });
  }

  bool wait(std::stop_token stop) {
    MutexLock lock(mutex_);
    return changed_.wait(mutex_, stop, [this]() REQUIRES(mutex_) { return set_; });
  }

  // Takes the mutex, so it fails while a waiter wrongly still holds it.
  bool isSet() {
    MutexLock lock(mutex_);
    return set_;
  }

 private:
  Mutex mutex_;
  ConditionVariable changed_;
  bool set_ GUARDED_BY(mutex_) = false;
};

TEST(ConditionVariable, WaitEndsWhenAnotherThreadSetsTheCondition) {
  Flag flag;
  std::jthread setter([&] {
    std::this_thread::sleep_for(20ms);
    flag.set();
  });
  EXPECT_TRUE(flag.waitFor(10s));
}

TEST(ConditionVariable, TimedWaitGivesUpWithTheConditionFalseAndTheMutexFree) {
  Flag flag;
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(flag.waitFor(30ms));
  // Giving up too early would also return false, hence the look at the elapsed time.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 30ms);
  EXPECT_FALSE(flag.isSet());
}

TEST(ConditionVariable, ALimitBeyondTheClocksRangeWaitsForTheCondition) {
  Flag flag;
  std::jthread setter([&] {
    std::this_thread::sleep_for(20ms);
    flag.set();
  });
  // Added to the present time, this limit overflows the clock's range; a deadline wrapped into the
  // past would end the wait at once with false.
  EXPECT_TRUE(flag.waitFor(std::chrono::steady_clock::duration::max()));
}

TEST(ConditionVariable, StopRequestEndsTheWaitWithTheConditionFalse) {
  Flag flag;
  std::stop_source stop;
  auto waited = std::async(std::launch::async, [&] { return flag.wait(stop.get_token()); });
  // Lets the waiter fall asleep first. Should it come later, it finds the stop already requested
  // and the result is the same.
  std::this_thread::sleep_for(20ms);
  stop.request_stop();
  ASSERT_EQ(waited.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(waited.get());
}

// The stop callback then runs inside the wait, on the thread that holds the mutex.
TEST(ConditionVariable, StopRequestedBeforeTheWaitEndsItAtOnce) {
  Flag flag;
  std::stop_source stop;
  stop.request_stop();
  auto waited = std::async(std::launch::async, [&] { return flag.wait(stop.get_token()); });
  ASSERT_EQ(waited.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(waited.get());
}

TEST(ConditionVariable, ConditionAlreadyTrueNeedsNoNotification) {
  Flag flag;
  flag.set();
  std::stop_source stop;
  // The condition counts before the stop request and the limit: both waits return true, though one
  // is already stopped and the other has no time.
  stop.request_stop();
  EXPECT_TRUE(flag.wait(stop.get_token()));
  EXPECT_TRUE(flag.waitFor(0ms));
}

}  // namespace
}  // namespace planomat
