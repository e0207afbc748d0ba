#include "core/timer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "base/condition_variable.hpp"
#include "support/manual_env.hpp"

namespace planomat {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::ManualEnv;

// Short enough to keep the program quick; a stop right after the arming still comes first.
constexpr Duration kDelay = 25ms;
// How long after a timer's due time a firing that should not come is waited for.
constexpr Duration kQuiet = 50ms;

// Records when each action ran, by the clock it is given, and lets the test wait for a count
// without sleeping blindly.
class Firings {
 public:
  explicit Firings(std::function<Clock::time_point()> now = Clock::now) : now_(std::move(now)) {}

  std::function<void()> action() {
    return [this] {
      MutexLock lock(mutex_);
      times_.push_back(now_());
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
  std::function<Clock::time_point()> now_;
  Mutex mutex_;
  ConditionVariable changed_;
  std::vector<Clock::time_point> times_ GUARDED_BY(mutex_);
};

// ---- the real timer: short real delays -------------------------------------------------------

// Arms a timer and stops it at once. False when the stop came too late to count: on a machine
// so busy that the delay passed in between, the timer may rightly have fired first.
bool armAndStopInTime(Duration delay, std::function<void()> action) {
  Clock::time_point armed = Clock::now();
  Timer timer = realTimer(delay, std::move(action));
  timer.stop();
  return Clock::now() - armed < delay;
}

// The same for a stop through a copy of the timer.
bool armAndStopACopyInTime(Duration delay, std::function<void()> action) {
  Clock::time_point armed = Clock::now();
  Timer timer = realTimer(delay, std::move(action));
  Timer copy = timer;
  copy.stop();
  return Clock::now() - armed < delay;
}

TEST(RealTimer, FiresOnceAfterItsDelay) {
  Firings firings;
  auto armed = Clock::now();
  realTimer(kDelay, firings.action());
  ASSERT_TRUE(firings.waitFor(1));
  EXPECT_FALSE(firings.waitFor(2, kQuiet)) << "fired twice";
  auto times = firings.times();
  EXPECT_GE(times[0] - armed, kDelay);
  EXPECT_LT(times[0] - armed, 1s);
}

TEST(RealTimer, ZeroOrNegativeDelayFiresPromptly) {
  for (Duration delay : {Duration::zero(), Duration(-5s)}) {
    Firings firings;
    auto armed = Clock::now();
    realTimer(delay, firings.action());
    ASSERT_TRUE(firings.waitFor(1)) << delay.count();
    EXPECT_LT(firings.times()[0] - armed, 500ms) << delay.count();
  }
}

TEST(RealTimer, StopBeforeFiringPreventsItThroughAnyCopy) {
  Firings itself;
  Firings throughCopy;
  bool inTime = armAndStopInTime(kDelay, itself.action());
  bool copyInTime = armAndStopACopyInTime(kDelay, throughCopy.action());
  if (!inTime || !copyInTime) GTEST_SKIP() << "the machine was too busy to stop within the delay";
  EXPECT_FALSE(itself.waitFor(1, kDelay + kQuiet)) << "stopped itself";
  EXPECT_TRUE(throughCopy.times().empty()) << "stopped through a copy";
}

TEST(RealTimer, StopAfterFiringOrTwiceIsHarmless) {
  Firings firings;
  Timer timer = realTimer(1ms, firings.action());
  ASSERT_TRUE(firings.waitFor(1));
  timer.stop();
  timer.stop();
  EXPECT_FALSE(firings.waitFor(2, kQuiet));
}

TEST(RealTimer, StopFromWithinItsOwnActionDoesNotDeadlock) {
  std::promise<void> done;
  auto timer = std::make_shared<std::optional<Timer>>();
  Mutex timerMutex;
  timerMutex.lock();
  *timer = realTimer(1ms, [&, timer] {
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

TEST(RealTimer, StopDoesNotWaitForARunningAction) {
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  Timer timer = realTimer(1ms, [&entered, released] {
    entered.set_value();
    released.wait();
  });
  ASSERT_EQ(entered.get_future().wait_for(2s), std::future_status::ready);

  auto stopped = std::async(std::launch::async, [timer] { timer.stop(); });
  EXPECT_EQ(stopped.wait_for(1s), std::future_status::ready);
  release.set_value();
}

TEST(RealTimer, ManyTimersFireIndependently) {
  constexpr int kTimers = 40;
  std::vector<Firings> firings(kTimers / 2);
  Firings stopped;
  std::size_t lateStops = 0;
  // Every other timer is stopped right after it is armed, before its delay can pass.
  for (int i = 0; i < kTimers / 2; ++i) {
    realTimer(std::chrono::milliseconds(1 + 3 * (i % 8)), firings[i].action());
    if (!armAndStopInTime(kDelay, stopped.action())) ++lateStops;
  }
  for (int i = 0; i < kTimers / 2; ++i) EXPECT_TRUE(firings[i].waitFor(1)) << "timer " << i;
  EXPECT_FALSE(stopped.waitFor(lateStops + 1, kDelay + kQuiet)) << "a stopped timer fired";
  for (int i = 0; i < kTimers / 2; ++i) EXPECT_EQ(firings[i].times().size(), 1u) << "timer " << i;
}

// Each action waits until every other one has begun: only timers whose actions run side by side
// get there; actions that waited for each other would each give up after the limit.
TEST(RealTimer, TimersDueTogetherRunTheirActionsSideBySide) {
  constexpr int kTimers = 20;
  Mutex mutex;
  ConditionVariable changed;
  int begun = 0;
  int sawAll = 0;
  int ended = 0;
  for (int i = 0; i < kTimers; ++i) {
    realTimer(20ms, [&] {
      MutexLock lock(mutex);
      ++begun;
      changed.notifyAll();
      if (changed.waitFor(mutex, 2s, [&]() REQUIRES(mutex) { return begun == kTimers; })) {
        ++sawAll;
      }
      ++ended;
      changed.notifyAll();
    });
  }
  MutexLock lock(mutex);
  ASSERT_TRUE(changed.waitFor(mutex, 60s, [&]() REQUIRES(mutex) { return ended == kTimers; }));
  EXPECT_EQ(sawAll, kTimers);
}

TEST(RealTimer, ArmingFromManyThreadsAtOnce) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 25;
  Firings fired;
  Firings stoppedFired;
  std::atomic<std::size_t> lateStops = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) {
        // Every fifth timer is stopped right after it is armed.
        if (i % 5 == 0) {
          if (!armAndStopInTime(kDelay, stoppedFired.action())) ++lateStops;
        } else {
          realTimer(std::chrono::milliseconds(i % 3), fired.action());
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::size_t expected = kThreads * (kPerThread - (kPerThread + 4) / 5);
  // Each timer fires on a thread of its own, and threads come slowly on a loaded machine.
  EXPECT_TRUE(fired.waitFor(expected, 10s));
  EXPECT_FALSE(fired.waitFor(expected + 1, kQuiet)) << "a timer fired twice";
  EXPECT_FALSE(stoppedFired.waitFor(lateStops + 1, kDelay + kQuiet))
      << "a timer stopped in time fired";
}

// ---- the manual clock ------------------------------------------------------------------------

// What one firing saw: which timer, the clock, and the thread it ran on.
struct Seen {
  int timer;
  TimePoint at;
  std::thread::id thread;
};

class ManualClock : public ::testing::Test {
 protected:
  std::function<void()> record(int timer) {
    return [this, timer] { seen_.push_back({timer, env_.now(), std::this_thread::get_id()}); };
  }

  std::vector<int> firedTimers() const {
    std::vector<int> timers;
    for (const Seen& seen : seen_) timers.push_back(seen.timer);
    return timers;
  }

  static TimePoint start() { return TimePoint{ManualEnv::kStartWall, ManualEnv::kStartMono}; }

  ManualEnv env_;
  std::vector<Seen> seen_;  // touched only on the advancing thread
};

TEST_F(ManualClock, AdvanceFiresTheDueTimersInDueOrderAtTheirInstantsOnItsThread) {
  EXPECT_EQ(env_.now().wall, start().wall);
  EXPECT_EQ(env_.now().mono, start().mono);
  env_.after(30s, record(30));
  env_.after(10s, record(10));
  env_.after(20s, record(20));
  env_.after(10s, record(11));  // due with the first: the one armed first goes first
  env_.after(2min, record(120));

  env_.advance(1min);
  ASSERT_EQ(firedTimers(), (std::vector<int>{10, 11, 20, 30}));
  for (const Seen& seen : seen_) {
    Duration due = seen.timer == 11 ? Duration(10s) : Duration(seen.timer * 1s);
    EXPECT_EQ(seen.at.mono, start().mono + due) << "timer " << seen.timer;
    EXPECT_EQ(seen.at.wall, start().wall + due) << "timer " << seen.timer;
    EXPECT_EQ(seen.thread, std::this_thread::get_id());
  }
  EXPECT_EQ(env_.now().mono, start().mono + 1min);
  EXPECT_EQ(env_.pendingTimers(), 1u);
  EXPECT_EQ(env_.nextDue(), Duration(1min));
}

TEST_F(ManualClock, NothingFiresUntilTheClockIsAdvancedEvenWithoutDelay) {
  env_.after(Duration::zero(), record(0));
  env_.after(-5s, record(-5));
  EXPECT_TRUE(seen_.empty()) << "fired while armed";
  EXPECT_EQ(env_.nextDue(), Duration::zero());

  env_.advance(Duration::zero());
  EXPECT_EQ(firedTimers(), (std::vector<int>{0, -5}));
  EXPECT_EQ(seen_[1].at.mono, start().mono) << "a negative delay is due now, not in the past";
  EXPECT_EQ(env_.nextDue(), std::nullopt);
}

TEST_F(ManualClock, ATimerArmedByAnActionWithinTheSpanFiresInTheSameAdvance) {
  // Re-arms itself every minute, as the scheduler does after each run.
  std::function<void()> everyMinute = [&] {
    record(static_cast<int>(seen_.size()))();
    env_.after(1min, everyMinute);
  };
  env_.after(1min, everyMinute);

  env_.advance(5min);
  ASSERT_EQ(seen_.size(), 5u);
  for (std::size_t i = 0; i < seen_.size(); ++i) {
    EXPECT_EQ(seen_[i].at.mono, start().mono + (i + 1) * 1min) << "firing " << i;
  }
  EXPECT_EQ(env_.nextDue(), Duration(1min)) << "the sixth belongs to the next advance";
}

TEST_F(ManualClock, AnActionThatAdvancesTakesTimeAndFiresWhatFallsDueMeanwhile) {
  // A run that takes 30 s; a timer due 10 s into it fires while it runs.
  env_.after(1min, [&] {
    record(60)();
    env_.advance(30s);
    record(90)();
  });
  env_.after(70s, record(70));
  env_.after(80s, record(80));

  env_.advance(5min);
  EXPECT_EQ(firedTimers(), (std::vector<int>{60, 70, 80, 90}));
  EXPECT_EQ(seen_[1].at.mono, start().mono + 70s);
  EXPECT_EQ(seen_[3].at.mono, start().mono + 90s);
  EXPECT_EQ(env_.now().mono, start().mono + 5min) << "the inner advance lies within the outer";
}

TEST_F(ManualClock, StopKeepsAPendingCallFromFiring) {
  Timer itself = env_.after(10s, record(1));
  Timer throughCopy = env_.after(10s, record(2));
  Timer afterFiring = env_.after(5s, record(3));
  // Stopped by an action due at the same instant, which goes first.
  std::optional<Timer> stoppedByAPeer;
  env_.after(20s, [&] { stoppedByAPeer->stop(); });
  stoppedByAPeer = env_.after(20s, record(4));
  // Stops itself from within its action.
  std::optional<Timer> selfStopping;
  selfStopping = env_.after(30s, [&] {
    selfStopping->stop();
    record(5)();
  });

  itself.stop();
  Timer(throughCopy).stop();
  EXPECT_EQ(env_.pendingTimers(), 4u) << "a stop leaves the queue at once";
  env_.advance(1min);
  EXPECT_EQ(firedTimers(), (std::vector<int>{3, 5}));
  afterFiring.stop();
  afterFiring.stop();
  EXPECT_EQ(env_.pendingTimers(), 0u);
}

TEST_F(ManualClock, StopDoesNotWaitForARunningAction) {
  testing::Gate gate;
  Timer timer = env_.after(1s, [&] { gate.pass(); });
  std::jthread advancing([&] { env_.advance(1s); });
  ASSERT_TRUE(gate.waitForArrivals(1));

  auto stopped = std::async(std::launch::async, [timer] { timer.stop(); });
  EXPECT_EQ(stopped.wait_for(1s), std::future_status::ready);
  gate.open();
}

TEST_F(ManualClock, ReadingsFromOtherThreadsAreTheAdvancingThreadsInstants) {
  testing::Gate gate;
  std::atomic<bool> done = false;
  std::jthread reader([&] {
    TimePoint last = env_.now();
    while (!done) {
      TimePoint now = env_.now();
      EXPECT_GE(now.mono, last.mono) << "the clock went back";
      last = now;
    }
  });
  // A run on the advancing thread that waits for the test: its clock reading is everyone's.
  env_.after(1min, [&] { gate.pass(); });
  std::jthread advancing([&] { env_.advance(5min); });
  ASSERT_TRUE(gate.waitForArrivals(1));
  EXPECT_EQ(env_.now().mono, start().mono + 1min);
  gate.open();
  advancing.join();
  EXPECT_EQ(env_.now().mono, start().mono + 5min);
  done = true;
}

TEST_F(ManualClock, AWallClockChangeMovesTheWallReadingAlone) {
  env_.after(1min, record(60));
  env_.shiftWallClock(-1h);
  EXPECT_EQ(env_.now().wall, start().wall - 1h);
  EXPECT_EQ(env_.now().mono, start().mono);

  env_.advance(1min);
  ASSERT_EQ(firedTimers(), (std::vector<int>{60})) << "timers are due on the monotonic clock";
  EXPECT_EQ(seen_[0].at.wall, start().wall - 1h + 1min);
}

TEST(ManualClockLifetime, AHandleOutlivingItsEnvStopsNothingAndItsActionIsDropped) {
  auto owned = std::make_shared<int>(0);
  std::weak_ptr<int> watched = owned;
  std::optional<Timer> timer;
  {
    ManualEnv env;
    timer = env.after(1s, [owned = std::move(owned)] { ++*owned; });
  }
  EXPECT_TRUE(watched.expired()) << "the env kept the pending action";
  timer->stop();
}

}  // namespace
}  // namespace planomat
