/*
 * Drives the pool with jobs whose start and end the tests control through promises, then checks
 * its thread counts by polling, because those change on other threads.
 */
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
    // Each job holds its own copy of the shared future, as concurrent waits require, while all
    // count in the one atomic.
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
    // The future becomes ready before the job has returned, so submitting again right away could
    // find no idle thread and make the count 2.
    ASSERT_TRUE(testing::waitUntil([&] { return pool.idleThreads() == 1; }));
    EXPECT_EQ(pool.threads(), 1u);
  }
}

TEST(WorkerPool, AJobThatThrowsLeavesThePoolWorking) {
  WorkerPool pool(10s);
  ASSERT_TRUE(pool.submit([] { throw std::runtime_error("broken"); }));
  std::promise<void> done;
  ASSERT_TRUE(pool.submit([&] { done.set_value(); }));
  // The second job finishing shows that the exception ended neither the process nor the pool's
  // service.
  EXPECT_EQ(done.get_future().wait_for(3s), std::future_status::ready);
}

}  // namespace
}  // namespace planomat::http
