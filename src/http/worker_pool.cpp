#include "http/worker_pool.hpp"

#include <algorithm>
#include <deque>
#include <memory>
#include <vector>

#include "base/condition_variable.hpp"
#include "base/mutex.hpp"
#include "base/thread_annotations.hpp"
#include "logging/log.hpp"
#include "platform/detached_thread.hpp"

namespace planomat::http {
namespace {

void runGuarded(std::function<void()>& job) {
  try {
    job();
  } catch (const std::exception& error) {
    logLine(std::string("http: worker job failed: ") + error.what());
  } catch (...) {
    logLine("http: worker job failed");
  }
  job = nullptr;  // what the job holds goes before the thread waits again
}

}  // namespace

// Each idle thread waits on a slot of its own; a job goes straight into the slot of the thread
// that became idle last, so only that thread wakes, and it is the one whose memory is warm.
struct WorkerPool::State : std::enable_shared_from_this<WorkerPool::State> {
  struct Slot {
    std::function<void()> job;
    ConditionVariable jobArrived;
  };

  State(std::chrono::milliseconds limit, std::size_t running)
      : idleLimit(limit), runningLimit(running) {}

  void work(std::shared_ptr<State> self, std::function<void()> job);
  // Waits up to the idle limit for the next job; false when the thread should end.
  bool next(Slot& slot, std::function<void()>& job);
  bool start(std::function<void()> job) REQUIRES(mutex);
  void startWaiting() REQUIRES(mutex);
  void blocking();

  const std::chrono::milliseconds idleLimit;
  const std::size_t runningLimit;
  mutable Mutex mutex;
  std::vector<Slot*> idle GUARDED_BY(mutex);  // the last one became idle last
  std::size_t threads GUARDED_BY(mutex) = 0;
  std::size_t running GUARDED_BY(mutex) = 0;  // jobs that count against the limit
  std::deque<std::function<void()>> waiting GUARDED_BY(mutex);
  bool closed GUARDED_BY(mutex) = false;
};

namespace {

// The pool whose job the calling thread runs, and whether that job said it blocks.
thread_local WorkerPool::State* currentPool = nullptr;
thread_local bool currentJobBlocks = false;

}  // namespace

void WorkerPool::State::work(std::shared_ptr<State> self, std::function<void()> job) {
  Slot slot;
  currentPool = self.get();
  do {
    currentJobBlocks = false;
    runGuarded(job);
  } while (next(slot, job));
  currentPool = nullptr;
}

// A job that counted against the limit has ended: the next waiting one takes its place, on
// this same thread.
bool WorkerPool::State::next(Slot& slot, std::function<void()>& job) {
  MutexLock lock(mutex);
  if (!currentJobBlocks && running > 0) --running;
  currentJobBlocks = false;
  if (!waiting.empty() && (runningLimit == 0 || running < runningLimit)) {
    job = std::move(waiting.front());
    waiting.pop_front();
    ++running;
    return true;
  }
  if (!closed) {
    idle.push_back(&slot);
    slot.jobArrived.waitFor(mutex, idleLimit,
                            [&]() REQUIRES(mutex) { return slot.job != nullptr || closed; });
  }
  if (slot.job) {
    job = std::move(slot.job);
    slot.job = nullptr;
    return true;
  }
  std::erase(idle, &slot);  // timed out or closed: the slot goes with the thread
  --threads;
  return false;
}

// Hands `job` to the idle thread or a new one; it counts against the limit.
bool WorkerPool::State::start(std::function<void()> job) {
  if (!idle.empty()) {
    Slot* slot = idle.back();
    idle.pop_back();
    slot->job = std::move(job);
    slot->jobArrived.notifyAll();  // its one waiter
    ++running;
    return true;
  }
  try {
    // The thread holds the state, which may outlive the pool.
    std::shared_ptr<State> self = shared_from_this();
    bool started = platform::startDetachedThread(
        [self, job = std::move(job)]() mutable { self->work(self, std::move(job)); });
    if (!started) return false;  // out of threads: the caller gives up on this one job
    ++threads;
    ++running;
    return true;
  } catch (const std::exception&) {
    return false;  // out of memory, likewise
  }
}

// Starts waiting jobs while there is room; one that cannot start is dropped, as submit would.
void WorkerPool::State::startWaiting() {
  while (!waiting.empty() && running < runningLimit) {
    std::function<void()> job = std::move(waiting.front());
    waiting.pop_front();
    if (!start(std::move(job))) logLine("http: cannot serve request: no worker thread");
  }
}

void WorkerPool::State::blocking() {
  MutexLock lock(mutex);
  if (currentJobBlocks || runningLimit == 0) return;
  currentJobBlocks = true;
  if (running > 0) --running;
  startWaiting();
}

WorkerPool::WorkerPool(std::chrono::milliseconds idleLimit, std::size_t runningLimit)
    : state_(std::make_shared<State>(idleLimit, runningLimit)) {}

WorkerPool::~WorkerPool() {
  std::deque<std::function<void()>> dropped;
  {
    MutexLock lock(state_->mutex);
    state_->closed = true;
    for (State::Slot* slot : state_->idle) slot->jobArrived.notifyAll();
    dropped.swap(state_->waiting);  // their connections end as they go, outside the lock
  }
}

bool WorkerPool::submit(std::function<void()> job) {
  MutexLock lock(state_->mutex);
  if (state_->runningLimit > 0 && state_->running >= state_->runningLimit) {
    try {
      state_->waiting.push_back(std::move(job));
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }
  return state_->start(std::move(job));
}

bool WorkerPool::jobsWaiting() const {
  MutexLock lock(state_->mutex);
  return !state_->waiting.empty();
}

void WorkerPool::willBlock() {
  if (currentPool) currentPool->blocking();
}

std::size_t WorkerPool::threads() const {
  MutexLock lock(state_->mutex);
  return state_->threads;
}

std::size_t WorkerPool::idleThreads() const {
  MutexLock lock(state_->mutex);
  return state_->idle.size();
}

}  // namespace planomat::http
