#include "run/run_command.hpp"

#include <algorithm>
#include <utility>

#include "base/ascii.hpp"
#include "logging/log.hpp"
#include "run/script_runner.hpp"

namespace planomat {
namespace {

// The task's own variables, then those the caller adds, which take the place of a task
// variable of the same name (in any letter case, as Windows compares them).
platform::EnvironmentVariables withTaskVariables(const platform::EnvironmentVariables& task,
                                                 const platform::EnvironmentVariables& added) {
  if (task.empty()) return added;
  platform::EnvironmentVariables merged;
  for (const auto& variable : task) {
    bool replaced = std::ranges::any_of(added, [&](const platform::EnvironmentVariable& other) {
      return ascii::equalsIgnoringCase(other.name, variable.name);
    });
    if (!replaced) merged.push_back(variable);
  }
  merged.insert(merged.end(), added.begin(), added.end());
  return merged;
}

// The interpreter's options and the script, then the script's own arguments, untouched.
std::vector<std::string> interpreterArguments(const std::string& scriptPath,
                                              const std::vector<std::string>& scriptArguments) {
  std::vector<std::string> arguments = {"-NoProfile", "-ExecutionPolicy", "Bypass", "-File",
                                        scriptPath};
  arguments.insert(arguments.end(), scriptArguments.begin(), scriptArguments.end());
  return arguments;
}

// Where the run's process starts and the script path it is given there.
struct RunPlace {
  std::string workingDirectory;  // empty: the service's own
  std::string scriptPath;
};

// A task's working directory resolves as its script path does; in another folder than ours a
// relative script path would name another file, so both are made absolute then.
Result<RunPlace> runPlace(const std::string& scriptsDir, const std::string& workingDir,
                          const std::string& scriptPath) {
  if (workingDir.empty()) return RunPlace{"", scriptPath};
  auto directory = platform::absolutePath(platform::resolveScriptPath(scriptsDir, workingDir));
  if (!directory) return std::unexpected(directory.error());
  if (auto found = platform::fileExists(*directory); !found) {
    return fail("Arbeitsverzeichnis nicht gefunden: " + *directory + " (" + found.error().message +
                ")");
  }
  auto script = platform::absolutePath(scriptPath);
  if (!script) return std::unexpected(script.error());
  return RunPlace{std::move(*directory), std::move(*script)};
}

}  // namespace

Result<RunCommand> runCommand(const Task& task, const std::string& scriptsDir,
                              const std::string& scriptPath,
                              const platform::EnvironmentVariables& added) {
  auto place = runPlace(scriptsDir, task.Run.WorkingDir, scriptPath);
  if (!place) return std::unexpected(place.error());
  return RunCommand{interpreterArguments(place->scriptPath, task.Run.Arguments),
                    withTaskVariables(task.Run.Environment, added),
                    ProcessOptions{place->workingDirectory, task.Run.SuccessCodes}};
}

Result<std::string> interpreterPath(std::string_view choice) {
  if (choice.empty()) return powershellPath();
  if (platform::isAbsolutePath(choice)) return std::string(choice);
  std::vector<std::string> names = platform::interpreterNames();
  const std::string& name =
      ascii::equalsIgnoringCase(choice, "powershell") ? names.at(1) : names.at(0);
  if (auto found = platform::findExecutable(name)) return *found;
  // The fallback path is the one interpreter's usual place: Windows PowerShell's on Windows,
  // pwsh's elsewhere.
  std::string fallback = platform::interpreterFallback();
  if (ascii::equalsIgnoringCase(fallback.substr(platform::fileNameStart(fallback)), name)) {
    return fallback;
  }
  return fail("start " + name + ": not found on the PATH");
}

std::optional<std::string> chosenInterpreterWarning(const Task& task) {
  const std::string& choice = task.Run.Interpreter;
  if (choice.empty()) return std::nullopt;
  Result<std::string> path = interpreterPath(choice);
  Result<> found = path ? platform::fileExists(*path) : Result<>(std::unexpected(path.error()));
  if (found) return std::nullopt;
  return "WARN: Task " + quoteText(task.Name) + ": Interpreter \"" + choice +
         "\" nicht gefunden (" + found.error().message + "); jeder Lauf schlägt fehl.";
}

}  // namespace planomat
