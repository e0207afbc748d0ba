#include "service/task_entry_check.hpp"

#include <algorithm>

#include "base/duration.hpp"
#include "core/output_encoding.hpp"
#include "logging/log.hpp"
#include "platform/path_rules.hpp"
#include "schedule/calendar.hpp"
#include "store/notify_check.hpp"
#include "store/run_policy_check.hpp"

namespace planomat {
namespace {

bool hasControlCharacter(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}

// Whether a relative path has a ".." step, by either separator, as Windows reads both.
bool climbsOut(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

// Either platform's absolute form: a path that does not hang off the scripts folder at all.
bool isAbsolute(std::string_view path) {
  return platform::isPosixAbsolute(path) || platform::isWindowsAbsolute(path);
}

bool validInterval(std::string_view interval) {
  return interval.empty() || parseDuration(interval) || parseCalendar(interval);
}

std::optional<FieldError> checkName(const Task& task,
                                    const std::function<bool(std::string_view)>& otherTask) {
  if (task.Name.empty()) return FieldError{"name", "Bitte einen Namen angeben."};
  if (hasControlCharacter(task.Name)) {
    return FieldError{"name", "Der Name darf keine Steuerzeichen enthalten."};
  }
  if (otherTask(task.Name)) {
    return FieldError{"name", "Eine Aufgabe namens " + quoteText(task.Name) + " gibt es schon."};
  }
  return std::nullopt;
}

std::optional<FieldError> checkPath(const Task& task) {
  if (task.Path.empty()) return FieldError{"path", "Bitte den Pfad des Skripts angeben."};
  if (hasControlCharacter(task.Path)) {
    return FieldError{"path", "Der Pfad darf keine Steuerzeichen enthalten."};
  }
  if (!isAbsolute(task.Path) && climbsOut(task.Path)) {
    return FieldError{"path",
                      "Ein relativer Pfad darf den Skriptordner nicht mit \"..\" "
                      "verlassen."};
  }
  return std::nullopt;
}

}  // namespace

std::optional<FieldError> checkTaskEntry(const Task& task,
                                         const std::function<bool(std::string_view)>& otherTask) {
  if (auto error = checkName(task, otherTask)) return error;
  if (auto error = checkPath(task)) return error;
  if (!validInterval(task.schedule().interval)) {
    return FieldError{"interval",
                      "Das Intervall ist weder eine Dauer wie 5m oder 1h noch ein Zeitplan wie "
                      "0 2 * * *, der je zutrifft."};
  }
  if (!task.Timeout.empty() && !parseDuration(task.Timeout)) {
    return FieldError{"timeout", "Das Zeitlimit ist keine Dauer wie 30m oder 2h."};
  }
  if (!parseTextEncoding(task.OutputEncoding)) {
    return FieldError{"output_encoding",
                      "output_encoding muss \"utf-8\", \"oem\" oder \"auto\" sein."};
  }
  if (auto policy = checkRunPolicy(task.Policy); !policy) {
    const std::string& message = policy.error().message;
    return FieldError{message.substr(0, message.find_first_of(". ")), message};
  }
  if (auto addresses = checkTaskNotifications("", task, logLine); !addresses) {
    const std::string& message = addresses.error().message;  // "\"notify.url\" ..."
    return FieldError{message.substr(1, message.find_first_of(".\"", 1) - 1), message};
  }
  if (!task.OnFailure.empty()) {
    if (task.OnFailure == task.Name) {
      return FieldError{"on_failure", "Eine Aufgabe kann sich nicht selbst benachrichtigen."};
    }
    if (!otherTask(task.OnFailure)) {
      return FieldError{"on_failure",
                        "Es gibt keine Aufgabe namens " + quoteText(task.OnFailure) + "."};
    }
  }
  return std::nullopt;
}

}  // namespace planomat
