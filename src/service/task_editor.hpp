#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "service/service.hpp"

namespace planomat {

// Why an edit was refused: the HTTP status that says so, the field at fault (empty for none)
// and the German message.
struct EditRefusal {
  int status = 400;
  std::string field;
  std::string message;
};

using EditResult = std::expected<void, EditRefusal>;

// Each edit first takes a hand edit of tasks.json (see saveTasks), then checks the entry
// against the tasks as they are, then takes effect at once and is saved before it returns.
// Nothing changes when it is refused.

// Adds the task (a new Task, not shared yet) at the end of the list, armed when it is enabled.
EditResult createTask(Service& service, TaskPtr entry);

// Puts `entry` in the place of the task named `name`, which may give it another name: the
// history (in memory and its file) and the run counts go with it, and a run in progress goes on
// and is recorded in it.
EditResult updateTask(Service& service, std::string_view name, TaskPtr entry);

// Takes the task out of the list. A run in progress goes on; its entry goes to the history
// file, which is then kept aside as "<file>.deleted-<time>", so that a new task of the same
// name starts with none.
EditResult deleteTask(Service& service, std::string_view name);

// Reads tasks.json again and replaces the tasks by name: those whose entry in the file did not
// change stay as they are, changed ones take the new settings as an update does, new ones are
// added, missing ones go as a delete. A file that fails to load changes nothing; its message
// is logged and returned.
Result<> reloadTasks(Service& service);

// Saves the configuration. When tasks.json no longer holds what was last read or written, that
// edit is taken first: reloaded when it loads, otherwise kept beside the file as
// "tasks.json.edited-<time>" with a warning, never overwritten unseen.
void saveTasks(Service& service);

}  // namespace planomat
