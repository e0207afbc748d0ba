#include "service/task.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "service/duration.hpp"
#include "service/history_store.hpp"

namespace planomat {

namespace {
constexpr Duration kDefaultTimeout = std::chrono::hours(2);
}  // namespace

Duration Task::timeout() const {
  Duration limit = parseDurationOrZero(Timeout);
  return limit == Duration{0} ? kDefaultTimeout : limit;
}

void Task::appendLog(TimePoint time, bool manual, bool success, Duration duration,
                     std::string output) {
  // Built outside the lock: only the entry records are copied, the output texts are shared.
  RunEntry entry{time, manual, success, duration,
                 std::make_shared<const std::string>(std::move(output))};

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
