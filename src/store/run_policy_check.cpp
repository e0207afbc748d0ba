#include "store/run_policy_check.hpp"

#include <charconv>
#include <cmath>
#include <string>

#include "base/duration.hpp"
#include "logging/log.hpp"

namespace planomat {
namespace {

constexpr std::int64_t kMostRetries = 100;
constexpr double kLargestBackoff = 100;
constexpr std::int64_t kMostConcurrentRuns = 10000;

// Empty, a zero such as "0" or "0s", or a positive duration; never negative or unreadable.
bool isWaitText(std::string_view text) {
  if (text.empty() || parseDurationOrZero(text) > Duration::zero()) return true;
  return parseDurationOrZero(std::string(text) + "1ns") == Duration(1) || text == "0";
}

std::string numberText(double value) {
  char buffer[32];
  auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  return std::string(buffer, end);
}

Result<> checkRetries(const RetrySettings& retries) {
  if (retries.Count < 0 || retries.Count > kMostRetries) {
    return fail(ErrorKind::faulty, "retries.count muss eine ganze Zahl von 0 bis " +
                                       std::to_string(kMostRetries) + " sein, nicht " +
                                       std::to_string(retries.Count));
  }
  if (!isWaitText(retries.Delay)) {
    return fail(ErrorKind::faulty, "retries.delay muss eine Dauer wie \"30s\" sein, nicht " +
                                       quoteText(retries.Delay));
  }
  if (!std::isfinite(retries.Backoff) || retries.Backoff < 1 || retries.Backoff > kLargestBackoff) {
    return fail(ErrorKind::faulty, "retries.backoff muss eine Zahl von 1 bis 100 sein, nicht " +
                                       numberText(retries.Backoff));
  }
  return {};
}

}  // namespace

Result<> checkRunPolicy(const RunPolicy& policy) {
  if (policy.Retries) {
    if (auto checked = checkRetries(*policy.Retries); !checked) return checked;
  }
  if (!policy.Overlap.empty() && policy.Overlap != "skip" && policy.Overlap != "queue") {
    return fail(ErrorKind::faulty,
                "overlap muss \"skip\" oder \"queue\" sein, nicht " + quoteText(policy.Overlap));
  }
  if (!isWaitText(policy.RandomDelay)) {
    return fail(ErrorKind::faulty, "random_delay muss eine Dauer wie \"5m\" sein, nicht " +
                                       quoteText(policy.RandomDelay));
  }
  return {};
}

Result<> checkRunPolicies(const Config& config, const std::function<void(std::string_view)>& warn) {
  if (config.MaxConcurrentRuns &&
      (*config.MaxConcurrentRuns < 1 || *config.MaxConcurrentRuns > kMostConcurrentRuns)) {
    return fail(ErrorKind::faulty, "max_concurrent_runs muss eine ganze Zahl von 1 bis " +
                                       std::to_string(kMostConcurrentRuns) + " sein, nicht " +
                                       std::to_string(*config.MaxConcurrentRuns));
  }
  if (!config.Tasks) return {};
  std::string withoutEffect;
  for (const TaskPtr& task : *config.Tasks) {
    if (auto checked = checkRunPolicy(task->Policy); !checked) {
      return fail(ErrorKind::faulty,
                  "Task " + quoteText(task->Name) + ": " + checked.error().message);
    }
    if (task->Policy.CatchUp && config.HistoryDir.empty()) {
      withoutEffect += (withoutEffect.empty() ? "" : ", ") + quoteText(task->Name);
    }
  }
  if (!withoutEffect.empty()) {
    warn("Warnung: catch_up wirkt nur mit history_dir, ohne bleibt es ohne Wirkung: " +
         withoutEffect);
  }
  return {};
}

}  // namespace planomat
