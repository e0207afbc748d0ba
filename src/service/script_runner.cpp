#include "service/script_runner.hpp"

#include <exception>
#include <memory>
#include <vector>

#include "platform/platform.hpp"
#include "service/deadline.hpp"
#include "service/script_process.hpp"

namespace planomat {
namespace {

// Ends every run once it passed the guard: the deadline first, then the task's run state.
class ClosingSteps {
 public:
  ClosingSteps(Task& task, Deadline& deadline) : task_(task), deadline_(deadline) {}
  ClosingSteps(const ClosingSteps&) = delete;
  ClosingSteps& operator=(const ClosingSteps&) = delete;
  ~ClosingSteps() {
    deadline_.cancel();
    MutexLock lock(task_.mutex);
    task_.running = false;
    task_.cancelRun = nullptr;
  }

 private:
  Task& task_;
  Deadline& deadline_;
};

// The published handle holds the deadline weakly, so a late call after the run finds nothing.
CancelHandle cancelHandleOf(const std::shared_ptr<Deadline>& deadline) {
  return [weak = std::weak_ptr<Deadline>(deadline)] {
    if (auto alive = weak.lock()) alive->cancel();
  };
}

// What a finished run's history text carries after the script's own output.
std::string withMarkers(std::string output, std::optional<DeadlineEnd> end, const Result<>& error) {
  if (end == DeadlineEnd::timeout) output += "\n[Abgebrochen: Timeout]";
  if (!error) output += "\n[Fehler] " + error.error().message;
  return output;
}

// Everything after the cancel handle is published, up to the history entry.
Result<> runScript(Task& task, bool manual, const std::string& scriptsDir,
                   const Deadline& deadline) {
  std::string interpreter = powershellPath();
  std::string scriptPath = platform::resolveScriptPath(scriptsDir, task.Path);
  if (auto found = platform::fileExists(scriptPath); !found) {
    task.appendLog(TimePoint::now(), manual, false, Duration::zero(),
                   "Script nicht gefunden: " + scriptPath + " (" + found.error().message + ")");
    return found;
  }
  std::vector<std::string> arguments = {"-NoProfile", "-ExecutionPolicy", "Bypass", "-File",
                                        scriptPath};
  TimePoint started = TimePoint::now();
  ProcessRun run = runBoundProcess(interpreter, arguments, deadline);
  Duration duration = std::chrono::duration_cast<Duration>(TimePoint::now().mono - started.mono);
  std::string output = sanitizeOutput(std::move(run.output), run.truncated);
  std::optional<DeadlineEnd> end = deadline.end();
  bool success = run.error.has_value() && !end;
  task.appendLog(started, manual, success, duration,
                 withMarkers(std::move(output), end, run.error));
  return run.error;
}

}  // namespace

Result<> runTask(Task& task, bool manual, const std::string& scriptsDir) {
  {
    MutexLock lock(task.mutex);
    if (task.running) return fail("Task läuft bereits");
    task.running = true;
  }
  auto deadline = std::make_shared<Deadline>(task.timeout());
  {
    MutexLock lock(task.mutex);
    task.cancelRun = cancelHandleOf(deadline);
  }
  ClosingSteps closing(task, *deadline);
  try {
    return runScript(task, manual, scriptsDir, *deadline);
  } catch (const std::exception& failure) {
    return fail(failure.what());
  }
}

std::string powershellPath() {
  for (const auto& name : platform::interpreterNames()) {
    if (auto found = platform::findExecutable(name)) return *found;
  }
  return platform::interpreterFallback();
}

std::string sanitizeOutput(std::string output, bool truncated) {
  if (output.size() > kOutputLimit) {
    output.resize(kOutputLimit);
    truncated = true;
  }
  if (truncated) output += "\n...[gekürzt]...";
  return output;
}

}  // namespace planomat
