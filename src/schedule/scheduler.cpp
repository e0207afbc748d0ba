#include "schedule/scheduler.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "schedule/catch_up.hpp"
#include "schedule/due_time.hpp"
#include "schedule/random_delay.hpp"

namespace planomat {

namespace {

using DispatcherPtr = std::shared_ptr<RunDispatcher>;

void scheduleNextFor(Env& env, const TaskPtr& task, const DispatcherPtr& runner);

// Arms the task's next timer once the run's chain has ended; holds the task weakly, as a
// waiting run may outlive it.
std::function<void()> rearmAction(Env& env, const TaskPtr& task, const DispatcherPtr& runner) {
  return [&env, weakTask = std::weak_ptr<Task>(task), runner] {
    if (TaskPtr task = weakTask.lock()) scheduleNextFor(env, task, runner);
  };
}

// The run thread owns the task and shares the dispatcher, never the scheduler. A random delay
// moves the start by up to the task's random_delay; switched off meanwhile, it does not run.
void runScheduled(Env& env, const TaskPtr& task, const DispatcherPtr& runner, TimePoint due) {
  Duration offset = randomDelayUpTo(task->Policy.maxRandomDelay());
  if (offset <= Duration::zero()) {
    runner->scheduledDue(task, due, rearmAction(env, task, runner));
    return;
  }
  env.after(offset, [&env, weakTask = std::weak_ptr<Task>(task), runner, due] {
    TaskPtr task = weakTask.lock();
    if (!task) return;
    if (!task->schedule().enabled) {
      scheduleNextFor(env, task, runner);
      return;
    }
    runner->scheduledDue(task, due, rearmAction(env, task, runner));
  });
}

// The action runs on the timer's own thread and holds the task weakly, so that a pending timer
// never keeps its own task alive.
std::function<void()> firingAction(Env& env, const TaskPtr& task, const DispatcherPtr& runner,
                                   const DueTime& due) {
  return [&env, weakTask = std::weak_ptr<Task>(task), runner, due] {
    TaskPtr task = weakTask.lock();
    if (!task) return;
    // A calendar timer that fires before its slot arms again from the wall clock.
    if (firesEarly(due, env.now().wall)) {
      scheduleNextFor(env, task, runner);
      return;
    }
    // The timer's own thread becomes the run thread: none is started between the firing and
    // the process start.
    runScheduled(env, task, runner, due.at);
  };
}

void scheduleNextFor(Env& env, const TaskPtr& task, const DispatcherPtr& runner) {
  task->rearm([&](const TaskSchedule& schedule) -> std::optional<Arming> {
    std::optional<DueTime> due =
        schedule.enabled ? nextDueTime(schedule.interval, env.now()) : std::nullopt;
    if (!due) return std::nullopt;
    return Arming{due->at, env.after(due->delay, firingAction(env, task, runner, *due))};
  });
}

// Re-plans the task's armed timer for the wall clock as it now reads.
void replanAfterClockSet(Env& env, const TaskPtr& task, const DispatcherPtr& runner) {
  TimePoint now = env.now();
  task->replanArmed(now, [&](const TaskSchedule& schedule, TimePoint due) -> std::optional<Arming> {
    std::optional<DueTime> next = dueAfterClockSet(schedule.interval, due, now);
    if (!next) return std::nullopt;
    return Arming{next->at, env.after(next->delay, firingAction(env, task, runner, *next))};
  });
}

}  // namespace

Scheduler::Scheduler(Env& env, std::shared_ptr<const ScriptRunner> runner)
    : env_(env), dispatcher_(RunDispatcher::create(env, std::move(runner))) {}

void Scheduler::scheduleNext(const TaskPtr& task) const {
  scheduleNextFor(env_, task, dispatcher_);
}

void Scheduler::setInterval(const TaskPtr& task, std::string interval, bool enabled) const {
  task->setSchedule(std::move(interval), enabled);
  scheduleNext(task);
}

void Scheduler::setEnabled(const TaskPtr& task, bool enabled) const {
  task->setEnabled(enabled);
  scheduleNext(task);
}

void Scheduler::scheduleAtStartup(const std::vector<TaskPtr>& tasks) const {
  for (const TaskPtr& task : tasks) {
    TaskSchedule schedule = task->schedule();
    if (schedule.enabled && hasSchedule(schedule.interval)) scheduleNext(task);
  }
}

void Scheduler::catchUpAtStartup(const std::vector<TaskPtr>& tasks) const {
  TimePoint now = env_.now();
  for (const TaskPtr& task : tasks) {
    if (!task->Policy.CatchUp) continue;
    std::optional<TimePoint> missed = missedSlot(*task, now);
    if (!missed) continue;
    // On a thread of its own, as a timer's run: the start-up goes on meanwhile.
    env_.after(Duration::zero(), [&env = env_, task, runner = dispatcher_, due = *missed] {
      runner->scheduledDue(task, due, rearmAction(env, task, runner));
    });
  }
}

Result<std::unique_ptr<platform::WallClockWatch>> Scheduler::followWallClock(
    const std::vector<TaskPtr>& tasks) const {
  std::vector<std::weak_ptr<Task>> watched(tasks.begin(), tasks.end());
  return env_.watchWallClock([&env = env_, runner = dispatcher_, watched = std::move(watched)] {
    for (const std::weak_ptr<Task>& weakTask : watched) {
      if (TaskPtr task = weakTask.lock()) replanAfterClockSet(env, task, runner);
    }
  });
}

Result<std::unique_ptr<platform::WallClockWatch>> Scheduler::followWallClock(
    std::function<std::vector<TaskPtr>()> current) const {
  return env_.watchWallClock([&env = env_, runner = dispatcher_, current = std::move(current)] {
    for (const TaskPtr& task : current()) replanAfterClockSet(env, task, runner);
  });
}

}  // namespace planomat
