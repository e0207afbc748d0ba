#include "core/timer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "base/condition_variable.hpp"
#include "support/wait.hpp"

namespace planomat {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Records when an action ran and lets the test wait for it without sleeping blindly.
class Firings {
 public:
  std::function<void()> action() {
    return [this] {
      MutexLock lock(mutex_);
      times_.push_back(Clock::now());
      changed_.notifyAll();
    };
  }

  bool waitFor(std::size_t count, Duration limit = 2s) {
    MutexLock lock(mutex_);
    return changed_.waitFor(mutex_, limit,
                            [&]() REQUIRES(mutex_) { return times_.size() >= count; });
  }

  std::vector<Clock::time_point> times() {
    MutexLock lock(mutex_);
    return times_;
  }

 private:
  Mutex mutex_;
  ConditionVariable changed_;
  std::vector<Clock::time_point> times_ GUARDED_BY(mutex_);
};

TEST(Timer, FiresOnceAfterItsDelay) {
  Firings firings;
  auto armed = Clock::now();
  Timer::after(100ms, firings.action());
  ASSERT_TRUE(firings.waitFor(1));
  std::this_thread::sleep_for(200ms);
  auto times = firings.times();
  ASSERT_EQ(times.size(), 1u);
  EXPECT_GE(times[0] - armed, 100ms);
  EXPECT_LT(times[0] - armed, 1s);
}

TEST(Timer, ZeroOrNegativeDelayFiresPromptly) {
  for (Duration delay : {Duration::zero(), Duration(-5s)}) {
    Firings firings;
    auto armed = Clock::now();
    Timer::after(delay, firings.action());
    ASSERT_TRUE(firings.waitFor(1)) << delay.count();
    EXPECT_LT(firings.times()[0] - armed, 500ms) << delay.count();
  }
}

TEST(Timer, StopBeforeFiringPreventsItThroughAnyCopy) {
  for (bool throughCopy : {false, true}) {
    Firings firings;
    Timer timer = Timer::after(100ms, firings.action());
    std::optional<Timer> copy;
    if (throughCopy) copy = timer;
    (copy ? *copy : timer).stop();
    EXPECT_FALSE(firings.waitFor(1, 300ms)) << (throughCopy ? "through a copy" : "itself");
  }
}

TEST(Timer, StopAfterFiringOrTwiceIsHarmless) {
  Firings firings;
  Timer timer = Timer::after(10ms, firings.action());
  ASSERT_TRUE(firings.waitFor(1));
  timer.stop();
  timer.stop();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(firings.times().size(), 1u);
}

TEST(Timer, StopFromWithinItsOwnActionDoesNotDeadlock) {
  std::promise<void> done;
  auto timer = std::make_shared<std::optional<Timer>>();
  Mutex timerMutex;
  timerMutex.lock();
  *timer = Timer::after(10ms, [&, timer] {
    {
      MutexLock actionLock(timerMutex);
      (*timer)->stop();
    }
    // Only after the lock is let go: the test, and its mutex, may end at once.
    done.set_value();
  });
  timerMutex.unlock();
  EXPECT_EQ(done.get_future().wait_for(2s), std::future_status::ready);
}

TEST(Timer, StopDoesNotWaitForARunningAction) {
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  Timer timer = Timer::after(10ms, [&entered, released] {
    entered.set_value();
    released.wait();
  });
  ASSERT_EQ(entered.get_future().wait_for(2s), std::future_status::ready);

  auto stopped = std::async(std::launch::async, [timer] { timer.stop(); });
  EXPECT_EQ(stopped.wait_for(1s), std::future_status::ready);
  release.set_value();
}

TEST(Timer, ManyTimersFireIndependently) {
  constexpr int kTimers = 40;
  std::vector<Firings> firings(kTimers);
  std::vector<Timer> timers;
  // The odd timers are stopped; their longer delay keeps them from firing before the stop.
  for (int i = 0; i < kTimers; ++i) {
    auto delay = i % 2 == 0 ? std::chrono::milliseconds(20 + 5 * (i % 8)) : 250ms;
    timers.push_back(Timer::after(delay, firings[i].action()));
  }
  for (int i = 1; i < kTimers; i += 2) timers[i].stop();

  for (int i = 0; i < kTimers; i += 2) EXPECT_TRUE(firings[i].waitFor(1)) << "timer " << i;
  std::this_thread::sleep_for(350ms);
  for (int i = 0; i < kTimers; ++i) {
    EXPECT_EQ(firings[i].times().size(), i % 2 == 0 ? 1u : 0u) << "timer " << i;
  }
}

// Each action waits until every other one has begun: only timers whose actions run side by side
// get there; actions that waited for each other would each give up after the limit.
TEST(Timer, TimersDueTogetherRunTheirActionsSideBySide) {
  constexpr int kTimers = 20;
  Mutex mutex;
  ConditionVariable changed;
  int begun = 0;
  std::atomic<int> sawAll = 0;
  std::atomic<int> ended = 0;
  for (int i = 0; i < kTimers; ++i) {
    Timer::after(20ms, [&] {
      MutexLock lock(mutex);
      ++begun;
      changed.notifyAll();
      if (changed.waitFor(mutex, 2s, [&]() REQUIRES(mutex) { return begun == kTimers; })) {
        ++sawAll;
      }
      ++ended;
    });
  }
  ASSERT_TRUE(testing::waitUntil([&] { return ended == kTimers; }, 60s));
  EXPECT_EQ(sawAll, kTimers);
}

TEST(Timer, ArmingFromManyThreadsAtOnce) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 25;
  std::atomic<int> fired = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&fired] {
      for (int i = 0; i < kPerThread; ++i) {
        // Every fifth timer is stopped, with a delay long enough that it cannot fire first.
        bool stopped = i % 5 == 0;
        Duration delay = stopped ? Duration(300ms) : Duration(std::chrono::milliseconds(i % 3));
        Timer timer = Timer::after(delay, [&fired] { ++fired; });
        if (stopped) timer.stop();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  int expected = kThreads * (kPerThread - (kPerThread + 4) / 5);
  // Each timer fires on a thread of its own, and threads come slowly on a loaded machine.
  EXPECT_TRUE(testing::waitUntil([&] { return fired >= expected; }, 10s));
  std::this_thread::sleep_for(400ms);  // for a stopped timer that would fire late
  EXPECT_EQ(fired, expected);
}

}  // namespace
}  // namespace planomat
