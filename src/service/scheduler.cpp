#include "service/scheduler.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <system_error>
#include <thread>

#include "service/duration.hpp"
#include "service/script_runner.hpp"

namespace planomat {

namespace {

void scheduleNextFor(const TaskPtr& task, const std::string& scriptsDir);

// Adds without overflowing, so an interval of centuries gives the latest representable time.
template <typename TimePointType>
TimePointType saturatingAdd(TimePointType start, Duration delay) {
  auto ticks = std::chrono::duration_cast<typename TimePointType::duration>(delay);
  if (ticks > TimePointType::max() - start) return TimePointType::max();
  return start + ticks;
}

TimePoint dueTime(Duration delay) {
  TimePoint now = TimePoint::now();
  return TimePoint{saturatingAdd(now.wall, delay), saturatingAdd(now.mono, delay)};
}

// The run thread owns the task and a copy of the scripts directory, never the scheduler.
void runScheduled(const TaskPtr& task, const std::string& scriptsDir) {
  (void)runTask(*task, false, scriptsDir);  // the history entry is the run's only trace
  scheduleNextFor(task, scriptsDir);
}

// The action runs on the timer's thread: it only starts the run thread and returns. It holds
// the task weakly, so that a pending timer never keeps its own task alive.
std::function<void()> firingAction(const TaskPtr& task, const std::string& scriptsDir) {
  return [weakTask = std::weak_ptr<Task>(task), scriptsDir] {
    TaskPtr task = weakTask.lock();
    if (!task) return;
    try {
      std::thread(runScheduled, task, scriptsDir).detach();
    } catch (const std::system_error&) {
      // No thread for this run: skip it, but keep the chain of timers alive.
      scheduleNextFor(task, scriptsDir);
    }
  };
}

void scheduleNextFor(const TaskPtr& task, const std::string& scriptsDir) {
  MutexLock lock(task->mutex);
  Duration interval = task->Enabled ? parseDurationOrZero(task->Interval) : Duration::zero();
  if (interval > Duration::zero()) {
    task->nextRun = dueTime(interval);
    if (task->timer) task->timer->stop();
    task->timer = Timer::after(interval, firingAction(task, scriptsDir));
    return;
  }
  if (task->timer) {
    task->timer->stop();
    task->timer.reset();
  }
}

}  // namespace

void Scheduler::scheduleNext(const TaskPtr& task) const { scheduleNextFor(task, scriptsDir_); }

void Scheduler::setInterval(const TaskPtr& task, std::string interval, bool enabled) const {
  {
    MutexLock lock(task->mutex);
    task->Interval = std::move(interval);
    task->Enabled = enabled;
  }
  scheduleNext(task);
}

void Scheduler::scheduleAtStartup(const std::vector<TaskPtr>& tasks) const {
  for (const TaskPtr& task : tasks) {
    bool due = false;
    {
      MutexLock lock(task->mutex);
      due = task->Enabled && parseDurationOrZero(task->Interval) > Duration::zero();
    }
    if (due) scheduleNext(task);
  }
}

}  // namespace planomat
