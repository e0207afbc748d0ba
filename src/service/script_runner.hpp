#pragma once

#include <string>

#include "base/error.hpp"
#include "service/task.hpp"

namespace planomat {

// Runs the task's script once through the PowerShell interpreter under the task's time limit
// and cancel handle, records exactly one history entry for every run past the single-run
// guard, and returns the run's error. The caller must not hold the task's lock.
Result<> runTask(Task& task, bool manual, const std::string& scriptsDir);

// The interpreter for the next run, searched afresh every time; never fails.
std::string powershellPath();

// Bounds the collected output to 1048576 bytes; `truncated` tells that more bytes arrived than
// `output` holds. Either way too much output gets the truncation marker.
std::string sanitizeOutput(std::string output, bool truncated);

}  // namespace planomat
