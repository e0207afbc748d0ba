#include "http/worker_pool.hpp"

#include <deque>
#include <thread>

#include "base/condition_variable.hpp"
#include "base/mutex.hpp"
#include "base/thread_annotations.hpp"
#include "common/log.hpp"

namespace planomat::http {

struct WorkerPool::State {
  explicit State(std::chrono::milliseconds limit) : idleLimit(limit) {}

  void work();
  // Takes the next job, waiting up to the idle limit; false when the thread should end.
  bool next(std::function<void()>& job);

  const std::chrono::milliseconds idleLimit;
  mutable Mutex mutex;
  ConditionVariable jobArrived;
  std::deque<std::function<void()>> jobs GUARDED_BY(mutex);
  std::size_t threads GUARDED_BY(mutex) = 0;
  std::size_t idle GUARDED_BY(mutex) = 0;
  bool closed GUARDED_BY(mutex) = false;
};

void WorkerPool::State::work() {
  std::function<void()> job;
  while (next(job)) {
    try {
      job();
    } catch (const std::exception& error) {
      logLine(std::string("http: worker job failed: ") + error.what());
    } catch (...) {
      logLine("http: worker job failed");
    }
    job = nullptr;  // what the job holds goes before the thread waits again
  }
}

bool WorkerPool::State::next(std::function<void()>& job) {
  MutexLock lock(mutex);
  ++idle;
  bool arrived = jobArrived.waitFor(mutex, idleLimit,
                                    [&]() REQUIRES(mutex) { return !jobs.empty() || closed; });
  --idle;
  if (!arrived || jobs.empty()) {
    --threads;
    return false;
  }
  job = std::move(jobs.front());
  jobs.pop_front();
  return true;
}

WorkerPool::WorkerPool(std::chrono::milliseconds idleLimit)
    : state_(std::make_shared<State>(idleLimit)) {}

WorkerPool::~WorkerPool() {
  MutexLock lock(state_->mutex);
  state_->closed = true;
  state_->jobArrived.notifyAll();
}

bool WorkerPool::submit(std::function<void()> job) {
  MutexLock lock(state_->mutex);
  state_->jobs.push_back(std::move(job));
  if (state_->idle >= state_->jobs.size()) {
    state_->jobArrived.notifyAll();
    return true;
  }
  try {
    std::thread([state = state_] { state->work(); }).detach();
    ++state_->threads;
    return true;
  } catch (const std::exception&) {
    state_->jobs.pop_back();  // out of threads or memory: the caller gives up on this one job
    return false;
  }
}

std::size_t WorkerPool::threads() const {
  MutexLock lock(state_->mutex);
  return state_->threads;
}

std::size_t WorkerPool::idleThreads() const {
  MutexLock lock(state_->mutex);
  return state_->idle;
}

}  // namespace planomat::http
