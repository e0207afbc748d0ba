#include "core/run_policy.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <string>

#include "base/duration.hpp"

namespace planomat {
namespace {

// A wait this long is as good as never; it keeps the product of delay and factor in range.
constexpr double kLongestWaitNs = 1e18;

}  // namespace

Duration RunPolicy::retryDelay(int attempt) const {
  if (!Retries || attempt < 2) return Duration::zero();
  double base = static_cast<double>(parseDurationOrZero(Retries->Delay).count());
  double wait = base * std::pow(Retries->Backoff, attempt - 2);
  if (!(wait > 0)) return Duration::zero();
  return Duration(static_cast<Duration::rep>(std::min(wait, kLongestWaitNs)));
}

Duration RunPolicy::maxRandomDelay() const {
  Duration limit = parseDurationOrZero(RandomDelay);
  return limit > Duration::zero() ? limit : Duration::zero();
}

std::string attemptMarker(int attempt, int attempts) {
  return "\n[Versuch " + std::to_string(attempt) + " von " + std::to_string(attempts) + "]";
}

int attemptInOutput(std::string_view output) {
  constexpr std::string_view kOpening = "\n[Versuch ";
  std::size_t at = output.rfind(kOpening);
  if (at == std::string_view::npos || !output.ends_with(']')) return 0;
  std::string_view rest = output.substr(at + kOpening.size());
  int attempt = 0;
  int attempts = 0;
  auto first = std::from_chars(rest.data(), rest.data() + rest.size(), attempt);
  if (first.ec != std::errc() || attempt < 1) return 0;
  std::string_view between(first.ptr,
                           static_cast<std::size_t>(rest.data() + rest.size() - first.ptr));
  if (!between.starts_with(" von ")) return 0;
  between.remove_prefix(5);
  auto second = std::from_chars(between.data(), between.data() + between.size(), attempts);
  if (second.ec != std::errc() || attempts < attempt) return 0;
  return std::string_view(second.ptr, static_cast<std::size_t>(between.data() + between.size() -
                                                               second.ptr)) == "]"
             ? attempt
             : 0;
}

}  // namespace planomat
