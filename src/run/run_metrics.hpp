#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/mutex.hpp"
#include "base/thread_annotations.hpp"
#include "core/task.hpp"
#include "logging/time_text.hpp"
#include "run/script_runner.hpp"

namespace planomat {

// What a finished run counts as: a script error and a missing script are both failures.
enum class CountedOutcome { success, failure, timeout, cancelled };
inline constexpr std::size_t kCountedOutcomes = 4;
inline constexpr std::size_t kCountedTriggers = 2;  // manual, scheduled

CountedOutcome countedOutcome(RunOutcome outcome);

// Upper bounds of the run duration buckets, in seconds: 0.1 s to 4 h.
inline constexpr std::array<double, 13> kDurationBuckets = {0.1, 0.5, 1,    5,    10,   30,   60,
                                                            300, 600, 1800, 3600, 7200, 14400};

struct DurationHistogram {
  std::array<std::uint64_t, kDurationBuckets.size() + 1> counts{};  // the last: above 4 h
  Duration sum{};
  std::uint64_t count = 0;

  void observe(Duration duration);
};

// One task's run counts since the process started.
struct TaskRunCounts {
  // [manual, scheduled][outcome]
  std::array<std::array<std::uint64_t, kCountedOutcomes>, kCountedTriggers> runs{};
  std::array<DurationHistogram, kCountedTriggers> durations{};
  std::optional<std::chrono::system_clock::time_point> lastSuccess;  // the run's start
  bool historySeen = false;  // lastSuccess has taken the history kept before counting began
};

// Run counts per task name, updated once per finished run, so that reading them costs the
// same whatever the length of the histories. Tasks that share a name share one entry.
class RunMetrics {
 public:
  // Counts one finished run of the task of this name.
  void record(std::string_view task, const RunEntry& entry) EXCLUDES(mutex_);

  // Takes a success found in the task's history when none newer was counted; the first call
  // for a task decides, later ones do nothing.
  void seedLastSuccess(std::string_view task,
                       std::optional<std::chrono::system_clock::time_point> fromHistory)
      EXCLUDES(mutex_);

  // A renamed task's counts go with it; counts already kept under `to` are replaced.
  void rename(std::string_view from, std::string_view to) EXCLUDES(mutex_);
  // A deleted task's counts go, so that a new task of its name starts from zero.
  void forget(std::string_view task) EXCLUDES(mutex_);

  // Copies of every task's counts; a task without a finished run has none.
  std::unordered_map<std::string, TaskRunCounts> snapshot() const EXCLUDES(mutex_);

 private:
  mutable Mutex mutex_;
  std::unordered_map<std::string, TaskRunCounts> tasks_ GUARDED_BY(mutex_);
};

// The runner's observer that counts every finished run into `metrics`, which it keeps alive
// for runs that outlast their service.
RunObserver countingObserver(std::shared_ptr<RunMetrics> metrics);

}  // namespace planomat
