#pragma once

// How a task's run settings become the process a run starts: the interpreter, its command line,
// its folder, its added variables and the exit codes that count as success.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "core/env.hpp"
#include "core/task.hpp"
#include "platform/platform.hpp"

namespace planomat {

// Everything a run hands its interpreter beside the interpreter's path.
struct RunCommand {
  std::vector<std::string> arguments;          // the options, the script, its own arguments
  platform::EnvironmentVariables environment;  // the task's variables, then the caller's
  ProcessOptions options;                      // the folder and the success codes
};

// The command of a run of `task` whose script resolved to `scriptPath`, with `added` (the
// failure notification's variables) in place of task variables of the same name, in any letter
// case. Fails, with the text the history shows, when the task's working directory is missing.
Result<RunCommand> runCommand(const Task& task, const std::string& scriptsDir,
                              const std::string& scriptPath,
                              const platform::EnvironmentVariables& added);

// The interpreter a task chose: none (empty) searches as powershellPath does; "pwsh" or
// "powershell" (in any letter case) searches that one alone, then its usual place, when the
// fallback path is that; an absolute path stays as it is. Fails when the one searched for is not
// found.
Result<std::string> interpreterPath(std::string_view choice);

// A warning line for a task whose chosen interpreter is found neither as chosen nor at its
// path: its every run would then fail to start. None for a task without a choice.
std::optional<std::string> chosenInterpreterWarning(const Task& task);

}  // namespace planomat
