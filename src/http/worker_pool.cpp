#include "http/worker_pool.hpp"

#include <algorithm>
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

  explicit State(std::chrono::milliseconds limit) : idleLimit(limit) {}

  void work(std::function<void()> job);
  // Waits up to the idle limit for the next job; false when the thread should end.
  bool next(Slot& slot, std::function<void()>& job);
  bool start(std::function<void()> job) REQUIRES(mutex);

  const std::chrono::milliseconds idleLimit;
  mutable Mutex mutex;
  std::vector<Slot*> idle GUARDED_BY(mutex);  // the last one became idle last
  std::size_t threads GUARDED_BY(mutex) = 0;
  bool closed GUARDED_BY(mutex) = false;
};

void WorkerPool::State::work(std::function<void()> job) {
  Slot slot;
  do {
    runGuarded(job);
  } while (next(slot, job));
}

bool WorkerPool::State::next(Slot& slot, std::function<void()>& job) {
  MutexLock lock(mutex);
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

// Hands `job` to the thread idle last, or to a new one.
bool WorkerPool::State::start(std::function<void()> job) {
  if (!idle.empty()) {
    Slot* slot = idle.back();
    idle.pop_back();
    slot->job = std::move(job);
    slot->jobArrived.notifyAll();  // its one waiter
    return true;
  }
  try {
    // The thread holds the state, which may outlive the pool.
    std::shared_ptr<State> self = shared_from_this();
    bool started = platform::startDetachedThread(
        [self, job = std::move(job)]() mutable { self->work(std::move(job)); });
    if (!started) return false;  // out of threads: the caller gives up on this one job
    ++threads;
    return true;
  } catch (const std::exception&) {
    return false;  // out of memory, likewise
  }
}

WorkerPool::WorkerPool(std::chrono::milliseconds idleLimit)
    : state_(std::make_shared<State>(idleLimit)) {}

WorkerPool::~WorkerPool() {
  MutexLock lock(state_->mutex);
  state_->closed = true;
  for (State::Slot* slot : state_->idle) slot->jobArrived.notifyAll();
}

bool WorkerPool::submit(std::function<void()> job) {
  MutexLock lock(state_->mutex);
  return state_->start(std::move(job));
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
