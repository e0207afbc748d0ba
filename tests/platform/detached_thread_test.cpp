#include "platform/detached_thread.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "base/condition_variable.hpp"
#include "base/mutex.hpp"

namespace {

using namespace std::chrono_literals;
using planomat::platform::startDetachedThread;

// Counts the jobs that ran and the captures that were let go.
struct Tally {
  planomat::Mutex mutex;
  planomat::ConditionVariable changed;
  int ran GUARDED_BY(mutex) = 0;
  int released GUARDED_BY(mutex) = 0;

  bool waitFor(int count) {
    planomat::MutexLock lock(mutex);
    return changed.waitFor(mutex, 60s,
                           [&]() REQUIRES(mutex) { return ran == count && released == count; });
  }
};

struct Capture {
  explicit Capture(Tally& t) : tally(t) {}
  ~Capture() {
    planomat::MutexLock lock(tally.mutex);
    ++tally.released;
    tally.changed.notifyAll();
  }
  Tally& tally;
};

// Jobs that end at once, started from several threads: the thread that ended before its
// starter let go of it is where a detach went wrong.
TEST(DetachedThread, ManyShortJobsFromSeveralThreadsEachRunOnceAndLetGoOfTheirCaptures) {
  constexpr int kStarters = 8;
  constexpr int kJobsEach = 250;
  Tally tally;
  std::vector<std::thread> starters;
  for (int s = 0; s < kStarters; ++s) {
    starters.emplace_back([&] {
      for (int j = 0; j < kJobsEach; ++j) {
        auto capture = std::make_shared<Capture>(tally);
        bool started = startDetachedThread([capture] {
          planomat::MutexLock lock(capture->tally.mutex);
          ++capture->tally.ran;
          capture->tally.changed.notifyAll();
        });
        EXPECT_TRUE(started);
      }
    });
  }
  for (auto& starter : starters) starter.join();
  EXPECT_TRUE(tally.waitFor(kStarters * kJobsEach));
}

}  // namespace
