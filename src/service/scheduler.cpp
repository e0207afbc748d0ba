#include "service/scheduler.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <system_error>
#include <thread>

#include "service/duration.hpp"

namespace planomat {

namespace {

using RunnerPtr = std::shared_ptr<const ScriptRunner>;

void scheduleNextFor(const TaskPtr& task, const RunnerPtr& runner);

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

// The run thread owns the task and shares the runner, never the scheduler.
void runScheduled(const TaskPtr& task, const RunnerPtr& runner) {
  (void)runner->run(*task, Trigger::scheduled);  // the history entry is the run's only trace
  scheduleNextFor(task, runner);
}

// The action runs on the timer's thread: it only starts the run thread and returns. It holds
// the task weakly, so that a pending timer never keeps its own task alive.
std::function<void()> firingAction(const TaskPtr& task, const RunnerPtr& runner) {
  return [weakTask = std::weak_ptr<Task>(task), runner] {
    TaskPtr task = weakTask.lock();
    if (!task) return;
    try {
      std::thread(runScheduled, task, runner).detach();
    } catch (const std::system_error&) {
      // No thread for this run: skip it, but keep the chain of timers alive.
      scheduleNextFor(task, runner);
    }
  };
}

void scheduleNextFor(const TaskPtr& task, const RunnerPtr& runner) {
  MutexLock lock(task->mutex);
  Duration interval = task->Enabled ? parseDurationOrZero(task->Interval) : Duration::zero();
  if (interval > Duration::zero()) {
    task->nextRun = dueTime(interval);
    if (task->timer) task->timer->stop();
    task->timer = Timer::after(interval, firingAction(task, runner));
    return;
  }
  if (task->timer) {
    task->timer->stop();
    task->timer.reset();
  }
}

}  // namespace

void Scheduler::scheduleNext(const TaskPtr& task) const { scheduleNextFor(task, runner_); }

void Scheduler::setInterval(const TaskPtr& task, std::string interval, bool enabled) const {
  {
    MutexLock lock(task->mutex);
    task->Interval = std::move(interval);
    task->Enabled = enabled;
  }
  scheduleNext(task);
}

void Scheduler::setEnabled(const TaskPtr& task, bool enabled) const {
  {
    MutexLock lock(task->mutex);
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
