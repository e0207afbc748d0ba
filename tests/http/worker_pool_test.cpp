#include "http/worker_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <vector>

#include "support/wait.hpp"

namespace planomat::http {
namespace {

using namespace std::chrono_literals;

TEST(WorkerPool, GrowsWhileJobsBlockAndLetsIdleThreadsGo) {
  WorkerPool pool(100ms);
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> waiting = 0;
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(pool.submit([&, released] {
      ++waiting;
      released.wait();
    }));
  }
  // Every job runs at once, none waits for another to end.
  EXPECT_TRUE(testing::waitUntil([&] { return waiting == 8; }));
  EXPECT_EQ(pool.threads(), 8u);
  release.set_value();
  EXPECT_TRUE(testing::waitUntil([&] { return pool.threads() == 0; }));
}

TEST(WorkerPool, ReusesAnIdleThread) {
  WorkerPool pool(10s);
  for (int i = 0; i < 5; ++i) {
    std::promise<void> done;
    ASSERT_TRUE(pool.submit([&] { done.set_value(); }));
    done.get_future().wait();
    ASSERT_TRUE(testing::waitUntil([&] { return pool.idleThreads() == 1; }));
    EXPECT_EQ(pool.threads(), 1u);
  }
}

TEST(WorkerPool, AJobThatThrowsLeavesThePoolWorking) {
  WorkerPool pool(10s);
  ASSERT_TRUE(pool.submit([] { throw std::runtime_error("broken"); }));
  std::promise<void> done;
  ASSERT_TRUE(pool.submit([&] { done.set_value(); }));
  EXPECT_EQ(done.get_future().wait_for(3s), std::future_status::ready);
}

// With a limit, jobs beyond it wait for their turn and run as the running ones end, on the
// threads already there.
TEST(WorkerPool, RunsNoMoreThanItsLimitAtOnce) {
  WorkerPool pool(10s, 2);
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> running = 0;
  std::atomic<int> most = 0;
  std::atomic<int> done = 0;
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(pool.submit([&, released] {
      int now = ++running;
      for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      released.wait();
      --running;
      ++done;
    }));
  }
  EXPECT_TRUE(testing::waitUntil([&] { return running == 2; }));
  EXPECT_TRUE(pool.jobsWaiting());
  release.set_value();
  EXPECT_TRUE(testing::waitUntil([&] { return done == 6; }));
  EXPECT_EQ(most, 2);
  EXPECT_EQ(pool.threads(), 2u);
  EXPECT_FALSE(pool.jobsWaiting());
}

// A job that says it will block steps aside: a waiting job starts beside it, and once every
// job has said so, all run at once whatever the limit.
TEST(WorkerPool, AJobThatWillBlockLetsTheNextOneRun) {
  WorkerPool pool(10s, 1);
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> blocked = 0;
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(pool.submit([&, released] {
      WorkerPool::willBlock();
      WorkerPool::willBlock();  // said twice, counted once
      ++blocked;
      released.wait();
    }));
  }
  EXPECT_TRUE(testing::waitUntil([&] { return blocked == 4; }));
  // Nothing counts against the limit now: a short job runs at once.
  std::promise<void> quick;
  ASSERT_TRUE(pool.submit([&] { quick.set_value(); }));
  EXPECT_EQ(quick.get_future().wait_for(3s), std::future_status::ready);
  release.set_value();
  EXPECT_TRUE(testing::waitUntil([&] { return pool.idleThreads() == pool.threads(); }));
  WorkerPool::willBlock();  // outside a job: nothing happens
}

}  // namespace
}  // namespace planomat::http
