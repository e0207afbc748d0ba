#include "core/task.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/duration.hpp"

namespace planomat {

namespace {
constexpr Duration kDefaultTimeout = std::chrono::hours(2);
}  // namespace

RunEntry makeRunEntry(TimePoint time, Trigger trigger, RunOutcome outcome, Duration duration,
                      std::string output) {
  return RunEntry{time, trigger, outcome, duration,
                  std::make_shared<const std::string>(std::move(output))};
}

Duration Task::timeout() const {
  Duration limit = parseDurationOrZero(Timeout);
  return limit == Duration{0} ? kDefaultTimeout : limit;
}

TaskSettings Task::settings() const {
  MutexLock lock(mutex);
  return TaskSettings{Name, Path, Interval, Enabled, Timeout};
}

TaskStatus Task::status() const {
  MutexLock lock(mutex);
  return TaskStatus{Name, Enabled, running, nextRun, history};
}

CancelHandle Task::cancelHandle() const {
  MutexLock lock(mutex);
  return cancelRun;
}

std::optional<LiveOutput> Task::liveOutput(std::size_t from) const {
  std::shared_ptr<const ScriptOutput> output;
  TimePoint started;
  {
    MutexLock lock(mutex);
    output = runOutput;
    started = runStarted;
  }
  if (!output) return std::nullopt;
  return LiveOutput{started, output->snapshot(from)};
}

void Task::appendLog(RunEntry entry) {
  // Only the entry records are copied, the output texts are shared.
  auto prepend = [&]() -> History {
    MutexLock lock(mutex);
    // A limit below 1 would leave no room for the new entry; it stands for the default.
    if (maxLogs <= 0) maxLogs = kDefaultMaxLogs;
    std::size_t limit = static_cast<std::size_t>(maxLogs);
    std::size_t kept = history ? std::min(history->size(), limit - 1) : 0;

    auto list = std::make_shared<std::vector<RunEntry>>();
    list->reserve(kept + 1);
    list->push_back(std::move(entry));
    if (history) list->insert(list->end(), history->begin(), history->begin() + kept);
    history = std::move(list);
    return history;
  };
  if (historyFile) {
    historyFile->record(prepend);
  } else {
    prepend();
  }
}

}  // namespace planomat
