#pragma once

// Threads for the handlers: a handler may block for hours (a manual run), so the pool has no
// fixed size. It starts a thread whenever no idle one is there and lets a thread go once it
// has been idle for a while, so a quiet server holds none. With a limit, at most that many
// jobs run at once and the rest wait in turn, so that many short ones do not crowd the cores;
// a job that is about to wait long says so (willBlock) and no longer counts.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace planomat::http {

class WorkerPool {
 public:
  // `runningLimit` 0: every job runs at once.
  explicit WorkerPool(std::chrono::milliseconds idleLimit, std::size_t runningLimit = 0);
  // Threads still running finish their job and then end on their own.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `job` on an idle thread or a new one, or queues it while the limit is reached; false,
  // and `job` dropped, when no thread is idle and none could be started. An exception leaving
  // `job` is swallowed.
  bool submit(std::function<void()> job);

  // Whether jobs wait for their turn right now.
  bool jobsWaiting() const;

  // From within a job: it is about to wait long, so it no longer counts against the limit and
  // a waiting job starts. Does nothing on other threads and in a pool without a limit.
  static void willBlock();

  // Threads alive right now, busy or idle; and those of them waiting for a job.
  std::size_t threads() const;
  std::size_t idleThreads() const;

  struct State;

 private:
  std::shared_ptr<State> state_;  // shared with the threads, which may outlive the pool
};

}  // namespace planomat::http
