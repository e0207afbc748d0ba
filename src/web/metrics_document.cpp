#include "web/metrics_document.hpp"

#include <array>
#include <chrono>
#include <optional>
#include <unordered_map>

#include "http/gzip_response.hpp"
#include "web/prometheus_text.hpp"

namespace planomat {
namespace {

using WallTime = std::chrono::system_clock::time_point;

// The positions in these two lists are the indexes into the run counts, so their order must follow
// that of the counted triggers and outcomes. A name missing at the end would compile and leave an
// empty label.
constexpr std::array<std::string_view, kCountedTriggers> kTriggerNames = {"manual", "scheduled"};
constexpr std::array<std::string_view, kCountedOutcomes> kOutcomeNames = {"success", "failure",
                                                                          "timeout", "cancelled"};

// A task's fields as one scrape shows them, copied in one hold of its lock.
struct TaskView {
  LabelSet labels;  // task="..."
  bool enabled = false;
  bool running = false;
  std::optional<WallTime> nextRun;
  std::optional<WallTime> lastRun;
  History history;  // kept only until the last success has been taken from it
  // Null until attachCounts has run. It points into the map that metricsText holds, so a view must
  // not be used after that map is gone.
  const TaskRunCounts* counts = nullptr;
};

TaskView viewOf(const Task& task, const TimePoint& now) {
  TaskView view;
  view.labels.add("task", task.Name);
  TaskStatus status = task.snapshot(now);
  view.enabled = status.enabled;
  view.running = status.running;
  // Only an armed timer has a next run: a disarmed one keeps its last due time.
  if (status.armed) view.nextRun = status.nextRun.wall;
  view.history = std::move(status.history);
  return view;
}

std::optional<WallTime> lastSuccessIn(const History& history) {
  if (!history) return std::nullopt;
  // The newest run stands first, so the first success found is the latest one.
  for (const RunEntry& entry : *history) {
    if (entry.success()) return entry.Time.wall;
  }
  return std::nullopt;
}

// Fractions of a second are kept in the result.
double seconds(WallTime time) {
  return std::chrono::duration<double>(time.time_since_epoch()).count();
}

double seconds(Duration duration) { return std::chrono::duration<double>(duration).count(); }

using CountsByName = std::unordered_map<std::string, TaskRunCounts>;

// Takes the last success before counting began from each history, once per task; after that
// the counts carry it and the history is not read again.
void attachCounts(RunMetrics& runs, const std::vector<TaskPtr>& tasks, std::vector<TaskView>& views,
                  CountsByName& counts) {
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    TaskView& view = views[i];
    // A task without counted runs gets a zeroed entry here, so its counters are still written.
    // References to entries of an unordered_map stay valid while later tasks are inserted, which
    // the pointer stored below relies on.
    TaskRunCounts& task = counts[tasks[i]->Name];
    if (!task.historySeen) {
      std::optional<WallTime> found = lastSuccessIn(view.history);
      runs.seedLastSuccess(tasks[i]->Name, found);
      // A success counted since then may be newer than the one in the copied history, so the later
      // time wins: with 100 from the history and 160 from the counts, 160 stays.
      if (found && (!task.lastSuccess || *task.lastSuccess < *found)) task.lastSuccess = found;
      task.historySeen = true;
    }
    // Unlike the last success, this is taken from the history at each scrape, so it must come
    // before the reset.
    if (view.history && !view.history->empty()) view.lastRun = view.history->front().Time.wall;
    view.history.reset();
    view.counts = &task;
  }
}

// Every outcome is written from zero on, so that the first failure shows as an increase.
void writeRunCounters(PrometheusText& out, const std::vector<TaskView>& views) {
  out.family("planomat_runs_total", "counter", "Finished runs since the process started.");
  for (const TaskView& view : views) {
    for (std::size_t trigger = 0; trigger < kCountedTriggers; ++trigger) {
      for (std::size_t outcome = 0; outcome < kCountedOutcomes; ++outcome) {
        out.sample("planomat_runs_total", view.labels, view.counts->runs[trigger][outcome],
                   {{"trigger", kTriggerNames[trigger]}, {"outcome", kOutcomeNames[outcome]}});
      }
    }
  }
}

void writeDurations(PrometheusText& out, const std::vector<TaskView>& views, bool fromZero) {
  static const std::array<std::string, kDurationBuckets.size()> kBounds = [] {
    std::array<std::string, kDurationBuckets.size()> bounds;
    for (std::size_t i = 0; i < bounds.size(); ++i)
      bounds[i] = prometheusValue(kDurationBuckets[i]);
    return bounds;
  }();
  out.family("planomat_run_duration_seconds", "histogram",
             "Run durations since the process started.");
  for (const TaskView& view : views) {
    for (std::size_t trigger = 0; trigger < kCountedTriggers; ++trigger) {
      const DurationHistogram& histogram = view.counts->durations[trigger];
      if (histogram.count == 0 && !fromZero) continue;
      PlainLabel byTrigger{"trigger", kTriggerNames[trigger]};
      std::uint64_t cumulative = 0;
      for (std::size_t b = 0; b < kBounds.size(); ++b) {
        cumulative += histogram.counts[b];
        out.sample("planomat_run_duration_seconds_bucket", view.labels, cumulative,
                   {byTrigger, {"le", kBounds[b]}});
      }
      out.sample("planomat_run_duration_seconds_bucket", view.labels, histogram.count,
                 {byTrigger, {"le", "+Inf"}});
      out.sample("planomat_run_duration_seconds_sum", view.labels, seconds(histogram.sum),
                 {byTrigger});
      out.sample("planomat_run_duration_seconds_count", view.labels, histogram.count, {byTrigger});
    }
  }
}

// `value` returns an optional, and a task for which it is empty gets no line. The family's header
// is written even if no task has a sample.
template <typename Value>
void writeTaskGauge(PrometheusText& out, std::string_view name, std::string_view help,
                    const std::vector<TaskView>& views, Value value) {
  out.family(name, "gauge", help);
  for (const TaskView& view : views) {
    if (auto sample = value(view)) out.sample(name, view.labels, *sample);
  }
}

std::optional<double> timestamp(std::optional<WallTime> time) {
  return time ? std::optional<double>(seconds(*time)) : std::nullopt;
}

// About what the text will take: 80 bytes and the task label per line.
std::size_t estimatedSize(const std::vector<TaskView>& views, bool histogramsFromZero) {
  std::size_t bytes = 2048;
  for (const TaskView& view : views) {
    std::size_t lines = 13;
    for (const DurationHistogram& histogram : view.counts->durations) {
      if (histogram.count > 0 || histogramsFromZero) lines += kDurationBuckets.size() + 3;
    }
    bytes += lines * (80 + view.labels.text().size());
  }
  return bytes;
}

}  // namespace

std::vector<TaskPtr> indexedTasks(const Service& service) {
  std::vector<TaskPtr> tasks;
  ConfigSnapshotPtr snapshot = service.registry->snapshot();
  const auto& configured = snapshot->config.Tasks;
  if (!configured) return tasks;
  tasks.reserve(snapshot->tasksByName.size());
  for (const TaskPtr& task : *configured) {
    auto indexed = snapshot->tasksByName.find(task->Name);
    if (indexed != snapshot->tasksByName.end() && indexed->second == task) tasks.push_back(task);
  }
  return tasks;
}

std::string metricsText(const MetricsSource& source) {
  std::vector<TaskView> views;
  views.reserve(source.tasks.size());
  for (const TaskPtr& task : source.tasks) views.push_back(viewOf(*task, source.now));
  CountsByName counts = source.runs.snapshot();
  attachCounts(source.runs, source.tasks, views, counts);

  PrometheusText out;
  out.reserve(estimatedSize(views, source.histogramsFromZero));
  writeRunCounters(out, views);
  writeDurations(out, views, source.histogramsFromZero);
  writeTaskGauge(out, "planomat_task_running", "1 while a run of the task is in progress.", views,
                 [](const TaskView& v) { return std::optional<std::uint64_t>(v.running); });
  writeTaskGauge(out, "planomat_task_enabled", "1 when the task's schedule is switched on.", views,
                 [](const TaskView& v) { return std::optional<std::uint64_t>(v.enabled); });
  writeTaskGauge(out, "planomat_task_last_run_timestamp_seconds",
                 "Start of the task's last finished run, in seconds since the epoch.", views,
                 [](const TaskView& v) { return timestamp(v.lastRun); });
  writeTaskGauge(out, "planomat_task_last_success_timestamp_seconds",
                 "Start of the task's last successful run, in seconds since the epoch.", views,
                 [](const TaskView& v) { return timestamp(v.counts->lastSuccess); });
  writeTaskGauge(out, "planomat_task_next_run_timestamp_seconds",
                 "When the task's timer is due, in seconds since the epoch.", views,
                 [](const TaskView& v) { return timestamp(v.nextRun); });
  // Like a duration series, the counter appears with its first failure.
  if (source.authFailures > 0) {
    out.family("planomat_auth_failures_total", "counter",
               "Requests with wrong credentials since the process started.");
    out.sample("planomat_auth_failures_total", LabelSet(), source.authFailures);
  }
  // Like the failure counter, the gauge appears once a run can wait: with a limit, or with
  // the first run that waited.
  if (source.queuedRuns) {
    out.family("planomat_queued_runs", "gauge",
               "Runs waiting to start: for their task's run under way or for a free place.");
    out.sample("planomat_queued_runs", LabelSet(), *source.queuedRuns);
  }
  if (source.notificationsDropped) {
    out.family("planomat_notifications_dropped_total", "counter",
               "Web hook notifications and heartbeat pings given up since the process started.");
    out.sample("planomat_notifications_dropped_total", LabelSet(), *source.notificationsDropped);
  }
  out.family("planomat_start_time_seconds", "gauge",
             "When the process started, in seconds since the epoch.");
  out.sample("planomat_start_time_seconds", LabelSet(), seconds(source.startedAt.wall));
  out.family("planomat_build_info", "gauge", "The program's version; the value is always 1.");
  out.sample("planomat_build_info", LabelSet(), std::uint64_t{1}, {{"version", source.version}});
  return out.take();
}

namespace {

std::optional<std::uint64_t> notificationsDropped(const Service& service) {
  if (!service.runNotifier) return std::nullopt;
  return service.runNotifier->dropped();
}

}  // namespace

void handleMetrics(Service& service, http::ResponseWriter& response, http::Request& request) {
  std::vector<TaskPtr> tasks = indexedTasks(service);
  std::string text = metricsText({.tasks = tasks,
                                  .runs = *service.runMetrics,
                                  .startedAt = service.startedAt,
                                  .version = PLANOMAT_VERSION,
                                  .now = service.env.now(),
                                  .authFailures = service.access->authenticator.failures(),
                                  .queuedRuns = service.dispatcher->queuedRunsGauge(),
                                  .histogramsFromZero = http::acceptsGzip(request.headers()),
                                  .notificationsDropped = notificationsDropped(service)});
  response.headers().set("Content-Type", PrometheusText::kContentType);
  response.write(text);
}

}  // namespace planomat
