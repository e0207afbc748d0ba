#include "run/script_runner.hpp"

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/platform.hpp"
#include "run/deadline.hpp"
#include "run/run_command.hpp"

namespace planomat {
namespace {

// Ends the run's deadline when the run is over, however it ends, so that nothing waits on it.
class EndsTheDeadline {
 public:
  explicit EndsTheDeadline(Deadline& deadline) : deadline_(deadline) {}
  EndsTheDeadline(const EndsTheDeadline&) = delete;
  EndsTheDeadline& operator=(const EndsTheDeadline&) = delete;
  ~EndsTheDeadline() { deadline_.cancel(); }

 private:
  Deadline& deadline_;
};

// The published handle holds the deadline weakly, so a late call after the run finds nothing.
CancelHandle cancelHandleOf(const std::shared_ptr<Deadline>& deadline) {
  return [weak = std::weak_ptr<Deadline>(deadline)] {
    if (auto alive = weak.lock()) alive->cancel();
  };
}

RunOutcome outcomeOf(std::optional<DeadlineEnd> end, const Result<>& error) {
  if (end == DeadlineEnd::timeout) return RunOutcome::timeout;
  if (end == DeadlineEnd::cancellation) return RunOutcome::cancelled;
  return error ? RunOutcome::success : RunOutcome::error;
}

// The whole run's output read as the task's encoding asks; the size and the cut stay as they
// were, since the limit counts the bytes the script wrote.
ScriptOutput::Snapshot decoded(ScriptOutput::Snapshot output, TextEncoding encoding) {
  output.text = decodeScriptOutput(std::move(output.text), encoding);
  return output;
}

struct ScriptResult {
  Result<> error;
  RunEntry entry;
};

// A run that ends before its process would start, with the reason as its whole output.
ScriptResult notStarted(TimePoint time, Trigger trigger, RunOutcome outcome, const Result<>& error,
                        std::string text) {
  return ScriptResult{error,
                      makeRunEntry(time, trigger, outcome, Duration::zero(), std::move(text))};
}

// Everything after the cancel handle is published, up to the history entry.
ScriptResult runScript(Env& env, const Task& task, Task::RunTicket& run, Trigger trigger,
                       std::optional<TimePoint> startedAt, const std::string& scriptsDir,
                       const Deadline& deadline, const platform::EnvironmentVariables& environment,
                       const std::string& attemptMarker) {
  Result<std::string> interpreter = interpreterPath(task.Run.Interpreter);
  std::string scriptPath = platform::resolveScriptPath(scriptsDir, task.Path);
  if (auto found = platform::fileExists(scriptPath); !found) {
    return notStarted(startedAt.value_or(env.now()), trigger, RunOutcome::missing, found,
                      "Script nicht gefunden: " + scriptPath + " (" + found.error().message + ")" +
                          attemptMarker);
  }
  auto command = runCommand(task, scriptsDir, scriptPath, environment);
  if (!command) {
    return notStarted(startedAt.value_or(env.now()), trigger, RunOutcome::error,
                      std::unexpected(command.error()), command.error().message + attemptMarker);
  }
  auto output = std::make_shared<ScriptOutput>();
  TimePoint started = startedAt.value_or(env.now());
  run.publishOutput(output, started);
  Result<> error = interpreter ? env.runProcess(*interpreter, command->arguments, deadline, *output,
                                                command->environment, command->options)
                               : Result<>(std::unexpected(interpreter.error()));
  Duration duration = std::chrono::duration_cast<Duration>(env.now().mono - started.mono);
  std::optional<DeadlineEnd> end = deadline.end();
  RunOutcome outcome = outcomeOf(end, error);
  std::string text = historyText(decoded(output->take(), task.outputEncoding()), end, error);
  if (!attemptMarker.empty()) text += attemptMarker;
  return ScriptResult{error, makeRunEntry(started, trigger, outcome, duration, std::move(text))};
}

// "[Versuch 2 von 4]" on its own line, after the other markers; none outside a chain.
std::string attemptMarkerOf(const Task& task, int attempt) {
  if (attempt <= 0) return {};
  return attemptMarker(attempt, task.Policy.retryCount() + 1);
}

}  // namespace

Result<> ScriptRunner::run(Task& task, Trigger trigger,
                           const platform::EnvironmentVariables& environment) const {
  std::optional<Task::RunTicket> run = task.tryBeginRun();
  if (!run) return fail(task.retired() ? "Task entfernt" : "Task läuft bereits");
  return this->run(task, std::move(*run), RunOptions{trigger, 0, true, environment, std::nullopt})
      .error;
}

RanScript ScriptRunner::run(Task& task, Task::RunTicket ticket, const RunOptions& options) const {
  std::optional<Task::RunTicket> run(std::move(ticket));
  const platform::EnvironmentVariables& environment = options.environment;
  Trigger trigger = options.trigger;
  for (const StartObserver& observer : startObservers_) observer(task);
  auto deadline = std::make_shared<Deadline>(env_, task.timeout());
  run->publishCancel(cancelHandleOf(deadline));
  std::optional<ScriptResult> result;
  {
    EndsTheDeadline endsTheDeadline(*deadline);
    try {
      result.emplace(runScript(env_, task, *run, trigger, options.startedAt, scriptsDir_, *deadline,
                               environment, attemptMarkerOf(task, options.attempt)));
      result->entry.Attempt = options.attempt;
      task.appendLog(result->entry);
    } catch (const std::exception& failure) {
      return RanScript{fail(failure.what())};
    }
  }
  bool endsChain = options.lastAttempt || !retryable(result->entry.Outcome);
  // The task is idle again before the observers hear of the run.
  run.reset();
  report(FinishedRun{task, result->entry, environment, result->error, endsChain});
  return RanScript{result->error, endsChain};
}

void ScriptRunner::report(const FinishedRun& run) const {
  for (const RunObserver& observer : observers_) observer(run);
}

std::string powershellPath() {
  for (const auto& name : platform::interpreterNames()) {
    if (auto found = platform::findExecutable(name)) return *found;
  }
  return platform::interpreterFallback();
}

std::optional<std::string> missingInterpreterWarning() {
  for (const auto& name : platform::interpreterNames()) {
    if (platform::findExecutable(name)) return std::nullopt;
  }
  std::string fallback = platform::interpreterFallback();
  if (platform::fileExists(fallback)) return std::nullopt;
  std::vector<std::string> names = platform::interpreterNames();
  return "WARN: Kein PowerShell gefunden (weder " + names.at(0) + " noch " + names.at(1) +
         " im PATH, noch " + fallback + "); jeder Lauf schlägt fehl. " +
         platform::interpreterInstallHint();
}

std::string historyText(ScriptOutput::Snapshot output, std::optional<DeadlineEnd> end,
                        const Result<>& error) {
  std::string markers;
  if (output.truncated) markers += "\n...[gekürzt]...";
  if (end == DeadlineEnd::timeout) markers += "\n[Abgebrochen: Timeout]";
  if (!error) markers += "\n[Fehler] " + error.error().message;
  std::string& text = output.text;
  if (markers.size() <= text.capacity() - text.size()) return std::move(text += markers);
  // Growing the kept buffer would double it; a fresh one of the exact size copies it once.
  std::string exact;
  exact.reserve(text.size() + markers.size());
  exact.append(text).append(markers);
  return exact;
}

}  // namespace planomat
