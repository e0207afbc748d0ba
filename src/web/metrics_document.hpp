#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/http.hpp"
#include "logging/time_text.hpp"
#include "run/run_metrics.hpp"
#include "service/service.hpp"

namespace planomat {

// What a scrape is made of: the tasks as the index holds them, in configuration order, with
// the run counts and the process's fixed values.
struct MetricsSource {
  const std::vector<TaskPtr>& tasks;  // one per name
  RunMetrics& runs;
  TimePoint startedAt;
  std::string_view version;
  TimePoint now;                   // the service's clock at the scrape
  std::uint64_t authFailures = 0;  // wrong credentials since the start
  // Runs waiting to start; none while no run can wait (no limit, nothing queued yet).
  std::optional<std::uint64_t> queuedRuns = std::nullopt;
  // Every task's duration histograms from zero on, as the counters are, so that a task's first
  // run shows as an increase; else a series appears with its first run.
  bool histogramsFromZero = false;
  // Notifications dropped since the start; none when tasks.json names no web hook or ping.
  std::optional<std::uint64_t> notificationsDropped = std::nullopt;
};

// The tasks the index holds, in configuration order: of two namesakes, the one it took.
std::vector<TaskPtr> indexedTasks(const Service& service);

// The metrics in the Prometheus text format. Each task's lock is held only to copy a few
// fields and its history reference; the history itself is read once per task in the life of
// the process, for the last success before counting began.
std::string metricsText(const MetricsSource& source);

// GET /metrics, with any method, as "text/plain; version=0.0.4; charset=utf-8". A scrape that
// takes gzip (Prometheus does) gets the histograms from zero: compressed, their empty series
// cost little.
void handleMetrics(Service& service, http::ResponseWriter& response, http::Request& request);

}  // namespace planomat
