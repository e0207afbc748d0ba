#include "core/run_policy.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "base/duration.hpp"

namespace planomat {
namespace {

// A wait this long is as good as never; it keeps the product of delay and factor in range.
constexpr double kLongestWaitNs = 1e18;

}  // namespace

Duration RunPolicy::retryDelay(int attempt) const {
  if (!retries || attempt < 2) return Duration::zero();
  double base = static_cast<double>(parseDurationOrZero(retries->delay).count());
  double wait = base * std::pow(retries->backoff, attempt - 2);
  if (!(wait > 0)) return Duration::zero();
  return Duration(static_cast<Duration::rep>(std::min(wait, kLongestWaitNs)));
}

Duration RunPolicy::maxRandomDelay() const {
  Duration limit = parseDurationOrZero(randomDelay);
  return limit > Duration::zero() ? limit : Duration::zero();
}

}  // namespace planomat
