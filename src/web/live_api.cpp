#include "web/live_api.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/json_string.hpp"
#include "http/form.hpp"
#include "run/run_dispatcher.hpp"
#include "web/guards.hpp"
#include "web/live_status.hpp"

namespace planomat {
namespace {

using namespace std::chrono_literals;

// How often a stream's watch looks at the tasks, and how long a stream stays silent at most.
constexpr Duration kLookPeriod = 500ms;
constexpr std::chrono::milliseconds kKeepAlive = 15s;
// How soon a browser reconnects a stream that broke.
constexpr std::string_view kRetry = "retry: 3000\n";
// Each open stream holds a handler thread of its own; beyond this many, pages do without.
constexpr int kMostStreams = 2000;

std::vector<TaskPtr> tasksOf(const Service& service) { return service.registry->tasks(); }

std::string event(std::string_view name, std::string_view data) {
  std::string text = "event: ";
  text.append(name).append("\ndata: ").append(data).append("\n\n");
  return text;
}

// What a stream that has seen `seen` is sent to catch up with `now`; every task afresh when the
// list of tasks or the zone changed.
std::string catchUp(StatusWatch& watch, const StatusWatch::View& seen,
                    const StatusWatch::View& now) {
  if (now.reset > seen.version) return event("status", *watch.document());
  std::string text;
  for (std::size_t i = 0; i < now.tasks.size(); ++i) {
    if (now.changed[i] > seen.version && now.tasks[i]) text += event("task", *now.tasks[i]);
  }
  return text;
}

}  // namespace

void handleStart(Service& service, http::ResponseWriter& response, WebRequest& request) {
  TaskPtr task = service.findTask(formValue(request, "name"));
  if (!task) return writeError(response, "Task not found", 404);
  ManualStart start = service.dispatcher->startManual(task);
  if (start.decision == StartDecision::busy) {
    return writeError(response, "Run failed: Task läuft bereits", 500);
  }
  std::string body;
  if (start.decision == StartDecision::queued) {
    body = "{\"queued\":true}";
  } else {
    TimePoint started = service.dispatcher->launchNow(std::move(*start.permit));
    body = "{\"started\":";
    appendJsonString(body, rfc3339(started.wall));
    body += "}";
  }
  response.headers().set("Content-Type", "application/json");
  response.writeHeader(202);
  response.write(body);
}

void handleLiveStatus(Service& service, http::ResponseWriter& response, http::Request& request) {
  TimePoint now = service.env.now();
  std::vector<std::string> tasks;
  if (std::string name = queryValue(request, "name"); !name.empty()) {
    TaskPtr task = service.findTask(name);
    if (!task) return writeError(response, "Task not found", 404);
    tasks.push_back(taskStateJson(task->snapshot(now), kAllRuns));
  } else {
    for (const TaskPtr& task : tasksOf(service)) {
      tasks.push_back(taskStateJson(task->snapshot(now), kStripRuns));
    }
  }
  response.headers().set("Content-Type", "application/json");
  response.headers().set("Cache-Control", "no-store");
  response.write(statusJson(zoneJson(now.wall), tasks) + "\n");
}

void handleEvents(StatusWatch& watch, http::ResponseWriter& response, http::Request& request) {
  std::optional<StatusWatch::Subscription> subscription = watch.subscribe();
  if (!subscription) {
    response.headers().set("Retry-After", "60");
    return writeError(response, "Zu viele offene Seiten, bitte später erneut versuchen", 503);
  }
  http::willBlock();  // for as long as the page stays open
  response.headers().set("Content-Type", "text/event-stream; charset=utf-8");
  response.headers().set("Cache-Control", "no-store");
  response.headers().set("X-Accel-Buffering", "no");  // a proxy in front passes each event on
  if (request.method() == "HEAD") return;  // no body: a stream would never notice its end
  StatusWatch::View seen = watch.current();
  std::shared_ptr<const std::string> document = watch.document();
  response.write(kRetry);
  response.write("event: status\ndata: ");
  response.write(*document);  // shared by every stream of the moment, never copied for one
  response.write("\n\n");
  document.reset();
  if (!response.flush()) return;
  while (true) {
    StatusWatch::View now = watch.waitPast(seen.version, kKeepAlive);
    if (now.closed) return;
    std::string text =
        now.version == seen.version ? std::string(":\n\n") : catchUp(watch, seen, now);
    seen = std::move(now);
    if (text.empty()) continue;
    response.write(text);
    if (!response.flush()) return;
  }
}

std::shared_ptr<StatusWatch> makeStatusWatch(Service& service) {
  return std::make_shared<StatusWatch>(
      service.env, [&service] { return tasksOf(service); }, kLookPeriod, kMostStreams);
}

}  // namespace planomat
