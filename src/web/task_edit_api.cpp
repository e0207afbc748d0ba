#include "web/task_edit_api.hpp"

#include <array>
#include <boost/json.hpp>
#include <string>

#include "base/duration.hpp"
#include "base/json_string.hpp"
#include "http/form.hpp"
#include "http/media_type.hpp"
#include "logging/time_text.hpp"
#include "schedule/due_time.hpp"
#include "service/task_editor.hpp"
#include "store/config_reader.hpp"
#include "store/config_writer.hpp"
#include "web/guards.hpp"
#include "web/unicode_space.hpp"

namespace planomat {
namespace {

namespace json = boost::json;

// A task entry is a few hundred bytes; this leaves room for long argument lists.
constexpr std::size_t kEntryLimit = 256 * 1024;
constexpr int kPreviewRuns = 3;

std::optional<std::string> boundedBody(http::Request& request) {
  std::string body;
  bool tooLarge = false;
  bool read = request.readBody([&](std::string_view chunk) {
    tooLarge = chunk.size() > kEntryLimit - body.size();
    if (!tooLarge) body.append(chunk);
    return !tooLarge;
  });
  if (!read || tooLarge) return std::nullopt;
  return body;
}

bool isJsonBody(const http::Request& request) {
  return mediaTypeName(request.headers().get("Content-Type").value_or("")) == "application/json";
}

bool formFlag(std::string_view value) { return value == "1" || value == "true" || value == "on"; }

// The form fields as the one task object that a JSON body would carry, so that both take the
// configuration reader's path. Over `base`, the entry of the task being updated: the form has
// today's fields only, and the task's other keys must survive an edit on the page.
std::string entryFromForm(WebRequest& request, std::string_view base) {
  constexpr std::array<std::string_view, 5> kTextKeys = {"name", "path", "interval", "timeout",
                                                         "on_failure"};
  json::object entry;
  json::error_code error;
  json::value parsed = base.empty() ? json::value() : json::parse(base, error);
  if (!error && parsed.is_object()) entry = std::move(parsed.as_object());
  const FormFields& fields = request.formFields();
  for (std::string_view key : kTextKeys) {
    if (std::optional<std::string_view> value = firstValue(fields, key)) {
      entry[key] = trimUnicodeSpace(*value);
    }
  }
  if (std::optional<std::string_view> enabled = firstValue(fields, "enabled")) {
    entry["enabled"] = formFlag(*enabled);
  }
  return json::serialize(entry);
}

void refuse(http::ResponseWriter& response, const EditRefusal& refusal) {
  if (!refusal.field.empty()) response.headers().set("X-Error-Field", refusal.field);
  writeError(response, refusal.message, refusal.status);
}

// The task entry the request carries, or none after answering 400.
TaskPtr entryOrRefuse(http::ResponseWriter& response, WebRequest& request,
                      const TaskPtr& current = nullptr) {
  std::optional<std::string> text;
  if (isJsonBody(request)) {
    text = boundedBody(request);
    if (!text) {
      refuse(response, {413, "", "Die Aufgabe ist zu groß."});
      return nullptr;
    }
  } else {
    text = entryFromForm(request, current ? writeTaskEntry(*current) : std::string());
  }
  auto entry = readTaskEntry(*text);
  if (!entry) {
    refuse(response, {400, "", "Die Aufgabe ist fehlerhaft: " + entry.error().message});
    return nullptr;
  }
  return *entry;
}

void answer(http::ResponseWriter& response, const EditResult& result) {
  if (!result) return refuse(response, result.error());
  response.write("OK");
}

}  // namespace

void handleCreateTask(Service& service, http::ResponseWriter& response, WebRequest& request) {
  TaskPtr entry = entryOrRefuse(response, request);
  if (!entry) return;
  request.changedTo = writeTaskEntry(*entry);
  http::willBlock();  // the save waits for the disk
  answer(response, createTask(service, entry));
}

void handleUpdateTask(Service& service, http::ResponseWriter& response, WebRequest& request) {
  std::string name = formValue(request, "task");
  TaskPtr current = service.findTask(name);
  TaskPtr entry = entryOrRefuse(response, request, current);
  if (!entry) return;
  if (current) request.changedFrom = writeTaskEntry(*current);
  request.changedTo = writeTaskEntry(*entry);
  http::willBlock();
  answer(response, updateTask(service, name, entry));
}

void handleDeleteTask(Service& service, http::ResponseWriter& response, WebRequest& request) {
  std::string name = formValue(request, "name");
  if (TaskPtr current = service.findTask(name)) request.changedFrom = writeTaskEntry(*current);
  http::willBlock();
  answer(response, deleteTask(service, name));
}

void handleReload(Service& service, http::ResponseWriter& response, WebRequest&) {
  http::willBlock();  // reads and writes the disk
  if (auto reloaded = reloadTasks(service); !reloaded) {
    writeError(response, reloaded.error().message, 400);
    return;
  }
  response.write("OK");
}

void handleSchedulePreview(Service& service, http::ResponseWriter& response,
                           http::Request& request) {
  std::string interval(trimUnicodeSpace(queryValue(request, "interval")));
  std::string body;
  std::optional<Duration> duration = parseDuration(interval);
  if (interval.empty() || (duration && *duration <= Duration::zero())) {
    body = R"({"valid":true,"next":[],"message":"Kein Zeitplan: nur Starts von Hand"})";
  } else {
    std::string next;
    TimePoint at = service.env.now();
    for (int i = 0; i < kPreviewRuns; ++i) {
      std::optional<DueTime> due = nextDueTime(interval, at);
      if (!due) break;
      at = due->at;
      if (!next.empty()) next += ',';
      appendJsonString(next, logTimestamp(at.wall));
    }
    body = next.empty() ? R"({"valid":false,"message":"Kein gültiger Zeitplan"})"
                        : R"({"valid":true,"next":[)" + next + "]}";
  }
  response.headers().set("Content-Type", "application/json; charset=utf-8");
  response.headers().set("Cache-Control", "no-store");
  response.write(body);
}

}  // namespace planomat
