#include "run/run_metrics.hpp"

#include <algorithm>

namespace planomat {
namespace {

std::size_t bucketOf(Duration duration) {
  double seconds = std::chrono::duration<double>(duration).count();
  auto bound = std::ranges::lower_bound(kDurationBuckets, seconds);
  return static_cast<std::size_t>(bound - kDurationBuckets.begin());
}

std::optional<std::chrono::system_clock::time_point> later(
    std::optional<std::chrono::system_clock::time_point> a,
    std::optional<std::chrono::system_clock::time_point> b) {
  if (!a) return b;
  if (!b) return a;
  return std::max(*a, *b);
}

}  // namespace

CountedOutcome countedOutcome(RunOutcome outcome) {
  switch (outcome) {
    case RunOutcome::success:
      return CountedOutcome::success;
    case RunOutcome::timeout:
      return CountedOutcome::timeout;
    case RunOutcome::cancelled:
      return CountedOutcome::cancelled;
    case RunOutcome::error:
    case RunOutcome::missing:
      break;
  }
  return CountedOutcome::failure;
}

void DurationHistogram::observe(Duration duration) {
  ++counts[bucketOf(duration)];
  sum += duration;
  ++count;
}

void RunMetrics::rename(std::string_view from, std::string_view to) {
  MutexLock lock(mutex_);
  auto found = tasks_.find(std::string(from));
  if (found == tasks_.end()) return;
  TaskRunCounts counts = std::move(found->second);
  tasks_.erase(found);
  tasks_.insert_or_assign(std::string(to), std::move(counts));
}

void RunMetrics::forget(std::string_view task) {
  MutexLock lock(mutex_);
  tasks_.erase(std::string(task));
}

void RunMetrics::record(std::string_view task, const RunEntry& entry) {
  std::size_t trigger = entry.Trigger == Trigger::manual ? 0 : 1;
  CountedOutcome outcome = countedOutcome(entry.Outcome);
  MutexLock lock(mutex_);
  TaskRunCounts& counts = tasks_[std::string(task)];
  ++counts.runs[trigger][static_cast<std::size_t>(outcome)];
  counts.durations[trigger].observe(entry.Duration);
  if (outcome == CountedOutcome::success) {
    counts.lastSuccess = later(counts.lastSuccess, entry.Time.wall);
  }
}

void RunMetrics::seedLastSuccess(std::string_view task,
                                 std::optional<std::chrono::system_clock::time_point> fromHistory) {
  MutexLock lock(mutex_);
  TaskRunCounts& counts = tasks_[std::string(task)];
  if (counts.historySeen) return;
  counts.historySeen = true;
  counts.lastSuccess = later(counts.lastSuccess, fromHistory);
}

std::unordered_map<std::string, TaskRunCounts> RunMetrics::snapshot() const {
  MutexLock lock(mutex_);
  return tasks_;
}

RunObserver countingObserver(std::shared_ptr<RunMetrics> metrics) {
  return [metrics = std::move(metrics)](const FinishedRun& run) {
    // A run of a task renamed meanwhile counts under the new name; one of a deleted task not.
    std::shared_ptr<const Task> current = run.task.current();
    if (current || !run.task.retired()) {
      metrics->record(current ? current->Name : run.task.Name, run.entry);
    }
  };
}

}  // namespace planomat
