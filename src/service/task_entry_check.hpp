#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/task.hpp"

namespace planomat {

// What is wrong with a task entry, and in which of its fields, for the form to show beside it.
struct FieldError {
  std::string field;  // the tasks.json key: "name", "path", "interval", ...
  std::string message;
};

// The checks an edited task passes before it takes effect: a name without control characters
// that no other task has, a path that (when relative) stays inside the scripts folder, an
// interval that is empty, a duration or a calendar text that matches, a timeout that is empty
// or a duration, a known output encoding and an on_failure task that exists and is another.
// `otherTask` tells whether a task other than the one edited bears a name.
std::optional<FieldError> checkTaskEntry(const Task& task,
                                         const std::function<bool(std::string_view)>& otherTask);

}  // namespace planomat
