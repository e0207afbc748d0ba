#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/time_point.hpp"

namespace planomat {

// A failed run started again: `Count` more attempts at most, the first after `Delay`, each
// later one after the previous wait times `Backoff`. Texts and numbers as tasks.json has them,
// checked at the load.
struct RetrySettings {
  std::int64_t Count = 0;
  std::string Delay;
  double Backoff = 1;
};

// What a run that falls due while the task runs does: dropped, or kept as the one waiting run.
enum class OverlapMode { skip, queue };

// A task's run policies as tasks.json writes them; every one optional, absent keys keep
// today's behaviour. Fixed after the load.
struct RunPolicy {
  std::optional<RetrySettings> Retries;
  std::string Overlap;      // "skip", "queue" or empty for skip
  bool CatchUp = false;     // a slot missed while the service was down runs once at start-up
  std::string RandomDelay;  // each scheduled start is delayed by up to this; empty for none

  OverlapMode overlapMode() const {
    return Overlap == "queue" ? OverlapMode::queue : OverlapMode::skip;
  }
  // Further attempts after a failed run; 0 without retries.
  int retryCount() const { return Retries ? static_cast<int>(Retries->Count) : 0; }
  // The wait before attempt `attempt` (2 for the first retry), never negative.
  Duration retryDelay(int attempt) const;
  Duration maxRandomDelay() const;
};

// The line that ends the output of an attempt in a chain: "\n[Versuch 2 von 4]". It carries
// the attempt number in history files, whose lines keep their five keys.
std::string attemptMarker(int attempt, int attempts);

// The attempt number of an output that ends in such a line; 0 for any other output.
int attemptInOutput(std::string_view output);

}  // namespace planomat
