#include "web/api.hpp"

#include <charconv>
#include <string>

#include "http/form.hpp"
#include "run/script_runner.hpp"
#include "web/guards.hpp"
#include "web/status_document.hpp"
#include "web/unicode_space.hpp"
#include "web/web_request.hpp"

namespace planomat {
namespace {

constexpr std::string_view kTaskNotFound = "Task not found";

// A flag is set only by the single character "1"; "true", "on" and "01" all read as false.
bool readFlag(WebRequest& request, std::string_view key) { return formValue(request, key) == "1"; }

std::string scheduleText(const TaskSettings& settings) {
  return "interval=" + settings.Interval + " enabled=" + (settings.Enabled ? "true" : "false");
}

// The named task, or null after answering 404.
TaskPtr findOrAnswerNotFound(Service& service, http::ResponseWriter& response,
                             std::string_view name) {
  TaskPtr task = service.findTask(name);
  if (!task) writeError(response, kTaskNotFound, 404);
  return task;
}

}  // namespace

void handleRun(Service& service, http::ResponseWriter& response, WebRequest& request) {
  TaskPtr task = findOrAnswerNotFound(service, response, formValue(request, "name"));
  if (!task) return;
  ManualStart start = service.dispatcher->startManual(task);
  if (start.decision == StartDecision::queued) {
    response.writeHeader(202);
    response.write("In Warteschlange");
    return;
  }
  if (start.decision == StartDecision::busy) {
    writeError(response, "Run failed: Task läuft bereits", 500);
    return;
  }
  http::willBlock();  // as long as the script runs
  Result<> outcome = service.dispatcher->run(std::move(*start.permit));
  if (!outcome) {
    writeError(response, "Run failed: " + outcome.error().message, 500);
    return;
  }
  response.write("OK");
}

void handleSetInterval(Service& service, http::ResponseWriter& response, WebRequest& request) {
  std::string name = formValue(request, "name");
  std::string interval(trimUnicodeSpace(formValue(request, "interval")));
  bool enable = readFlag(request, "enable");
  TaskPtr task = findOrAnswerNotFound(service, response, name);
  if (!task) return;
  request.changedFrom = scheduleText(task->settings());
  service.scheduler.setInterval(task, std::move(interval), enable);
  request.changedTo = scheduleText(task->settings());
  http::willBlock();  // the save waits for the disk
  service.persistOrLog();
  response.write("OK");
}

void handleToggle(Service& service, http::ResponseWriter& response, WebRequest& request) {
  std::string name = formValue(request, "name");
  bool enable = readFlag(request, "enable");
  TaskPtr task = findOrAnswerNotFound(service, response, name);
  if (!task) return;
  request.changedFrom = scheduleText(task->settings());
  service.scheduler.setEnabled(task, enable);
  request.changedTo = scheduleText(task->settings());
  http::willBlock();  // the save waits for the disk
  service.persistOrLog();
  response.write("OK");
}

void handleCancel(Service& service, http::ResponseWriter& response, WebRequest& request) {
  TaskPtr task = findOrAnswerNotFound(service, response, formValue(request, "name"));
  if (!task) return;
  // Called outside the lock: the handle ends the run, whose closing steps take the lock.
  CancelHandle cancel = task->cancelHandle();
  if (!cancel) {
    response.write("Nothing to cancel");
    return;
  }
  // Only signals, without waiting for the script to end. If the run finished after the handle was
  // copied, the call does nothing and the answer stays the same.
  cancel();
  response.write("Cancel signal sent");
}

void handleLogs(Service& service, http::ResponseWriter& response, http::Request& request) {
  TaskPtr task = findOrAnswerNotFound(service, response, queryValue(request, "name"));
  if (!task) return;
  writeStatusDocument(task->snapshot(service.env.now()), response);
}

void handleAudit(Service& service, http::ResponseWriter& response, http::Request& request) {
  constexpr std::size_t kDefaultLimit = 100;
  constexpr std::size_t kMostLines = 1000;
  if (!service.access->audit) {
    writeError(response, "Audit-Log nicht eingerichtet", 404);
    return;
  }
  std::string text = queryValue(request, "limit");
  std::size_t limit = kDefaultLimit;
  if (!text.empty()) {
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), limit);
    if (error != std::errc() || end != text.data() + text.size() || limit == 0 ||
        limit > kMostLines) {
      writeError(response, "limit muss zwischen 1 und 1000 liegen", 400);
      return;
    }
  }
  http::willBlock();  // reads the log from the disk
  auto lines = service.access->audit->newest(limit);
  if (!lines) {
    writeError(response, "Audit-Log nicht lesbar: " + lines.error().message, 500);
    return;
  }
  std::string body = "[";
  for (std::size_t i = 0; i < lines->size(); ++i) body += (i ? ",\n" : "\n") + (*lines)[i];
  body += "\n]";
  response.headers().set("Content-Type", "application/json; charset=utf-8");
  response.write(body);
}

}  // namespace planomat
