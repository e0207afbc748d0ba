#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/process.hpp"

namespace planomat {

// How a task's script is started and what its exit means, beyond the script path and the time
// limit. Every member is optional in tasks.json; the defaults run the script as a task without
// them: through the interpreter found on the PATH, in the service's working directory, with
// exit code 0 alone as success.
struct RunSettings {
  // Passed after the script path, each as one argument of its own.
  std::vector<std::string> Arguments;
  // Added to the run's inherited environment, in this order.
  platform::EnvironmentVariables Environment;
  // The run's working directory, resolved as script paths are; empty: the service's own.
  std::string WorkingDir;
  // "pwsh", "powershell" (either searched on the PATH alone) or an absolute path; empty: the
  // search of every task without one.
  std::string Interpreter;
  // The exit codes that count as success; never empty.
  std::vector<std::uint32_t> SuccessCodes{0};
};

}  // namespace planomat
