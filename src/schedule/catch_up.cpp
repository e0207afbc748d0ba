#include "schedule/catch_up.hpp"

#include "schedule/due_time.hpp"

namespace planomat {

std::optional<TimePoint> missedSlot(const Task& task, const TimePoint& now) {
  TaskSchedule schedule = task.schedule();
  History history = task.history();
  if (!schedule.enabled || !history || history->empty()) return std::nullopt;
  const RunEntry& newest = history->front();
  // The next run was planned from the end of the newest one.
  TimePoint ended{
      newest.Time.wall +
          std::chrono::duration_cast<std::chrono::system_clock::duration>(newest.Duration),
      newest.Time.mono + newest.Duration};
  std::optional<DueTime> due = nextDueTime(schedule.interval, ended);
  if (!due || due->at.wall > now.wall) return std::nullopt;
  return due->at;
}

}  // namespace planomat
