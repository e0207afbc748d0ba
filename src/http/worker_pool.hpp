#pragma once

// Threads for the I/O loops: a handler that waits (a manual run, a slow client) keeps its
// thread for hours while a fresh one takes over its loop, so the pool has no fixed size. It
// starts a thread whenever no idle one is there and lets a thread go once it has been idle for
// a while, so a quiet server holds few.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace planomat::http {

class WorkerPool {
 public:
  explicit WorkerPool(std::chrono::milliseconds idleLimit);
  // Threads still running finish their job and then end on their own.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `job` on an idle thread or a new one; false, and `job` dropped, when no thread is idle
  // and none could be started. An exception leaving `job` is swallowed.
  bool submit(std::function<void()> job);

  // Threads alive right now, busy or idle; and those of them waiting for a job.
  std::size_t threads() const;
  std::size_t idleThreads() const;

  struct State;

 private:
  std::shared_ptr<State> state_;  // shared with the threads, which may outlive the pool
};

}  // namespace planomat::http
