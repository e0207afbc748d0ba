#pragma once

#include <string_view>

#include "base/error.hpp"
#include "store/config.hpp"

namespace planomat {

// Reads the first JSON value of a configuration file into a fresh Config; whatever follows
// that value is never looked at. Only strict JSON is accepted, keys match exactly or by
// Unicode simple case folding, and a key that matches no field or a value of the wrong type
// makes the file faulty. The error is the reader's message alone: "EOF", "unexpected EOF",
// "json: unknown field \"task\"" or the text of the first problem found.
Result<Config> readConfig(std::string_view text);

// One task object, as an element of "tasks" is read (the same keys, the same rules), for the
// editing API; its interval and switch are stored in the new task.
Result<TaskPtr> readTaskEntry(std::string_view text);

}  // namespace planomat
