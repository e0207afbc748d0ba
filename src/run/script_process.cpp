#include "run/script_process.hpp"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include "platform/platform.hpp"

namespace planomat {
namespace {

using Clock = std::chrono::steady_clock;

// Reads of this size keep the run close to pipe speed when a script writes a lot; the buffer
// is left uninitialised, so a quiet script touches little of it.
constexpr std::size_t kReadSize = 64 * 1024;

Result<> exitError(const Result<std::uint32_t>& exitCode,
                   const std::vector<std::uint32_t>& successCodes) {
  if (!exitCode) return std::unexpected(exitCode.error());
  if (std::ranges::find(successCodes, *exitCode) != successCodes.end()) return {};
  return fail(exitStatusText(*exitCode));
}

// The run's own thread watches its process: output, exit and cancel in one wait, with the
// time limit as its end. Before the exit, the limit or a cancel kills the process's tree;
// after the exit, nothing is killed and the output is awaited for kOutputGrace at most.
class Supervision {
 public:
  Supervision(platform::ChildProcess& process, const Deadline& deadline,
              const platform::WakeUp* cancelled, ScriptOutput& output,
              const std::vector<std::uint32_t>& successCodes)
      : process_(process),
        deadline_(deadline),
        cancelled_(cancelled),
        output_(output),
        successCodes_(successCodes) {}

  Result<> run() {
    auto buffer = std::make_unique_for_overwrite<char[]>(kReadSize);
    Result<> failure;
    while (!done()) {
      auto events = process_.waitForEvents({buffer.get(), kReadSize}, watchedWakeUp(), until());
      if (!events) {
        failure = std::unexpected(events.error());
        process_.kill();
        break;
      }
      if (events->output > 0) output_.append({buffer.get(), events->output});
      if (events->exited && !exitedAt_) exitedAt_ = Clock::now();
      outputEnded_ = events->outputEnded;
      if (!exitedAt_ && !killed_ && deadline_.end()) {
        process_.kill();
        killed_ = true;
      }
    }
    process_.closeOutput();
    // A killed process's exit code 1 is never a success, whatever the task counts as one.
    static const std::vector<std::uint32_t> kNone;
    Result<> exit = exitError(process_.wait(), killed_ ? kNone : successCodes_);
    return failure ? exit : failure;
  }

 private:
  bool done() const {
    return exitedAt_ && (outputEnded_ || Clock::now() >= *exitedAt_ + kOutputGrace);
  }

  // A cancel is of interest only while there is something left to kill.
  const platform::WakeUp* watchedWakeUp() const {
    return exitedAt_ || killed_ ? nullptr : cancelled_;
  }

  Clock::time_point until() const {
    if (exitedAt_) return *exitedAt_ + kOutputGrace;
    if (killed_) return Clock::time_point::max();  // the exit comes at once
    return deadline_.expiry();
  }

  platform::ChildProcess& process_;
  const Deadline& deadline_;
  const platform::WakeUp* cancelled_;
  ScriptOutput& output_;
  const std::vector<std::uint32_t>& successCodes_;
  std::optional<Clock::time_point> exitedAt_;
  bool outputEnded_ = false;
  bool killed_ = false;
};

}  // namespace

std::string exitStatusText(std::uint32_t code) {
  if (code < 65536) return "exit status " + std::to_string(code);
  char hex[8];
  auto end = std::to_chars(std::begin(hex), std::end(hex), code, 16).ptr;
  return "exit status 0x" + std::string(hex, end);
}

Result<> runBoundProcess(const std::string& executable, const std::vector<std::string>& arguments,
                         const Deadline& deadline, ScriptOutput& output,
                         const platform::EnvironmentVariables& environment,
                         const ProcessOptions& options) {
  if (auto allowed = deadline.allowsStart(); !allowed) return allowed;
  auto cancelled = deadline.cancelWakeUp();
  if (!cancelled) return std::unexpected(cancelled.error());
  auto process =
      platform::startProcess(executable, arguments, environment, options.workingDirectory);
  if (!process) return std::unexpected(process.error());
  return Supervision(**process, deadline, *cancelled, output, options.successCodes).run();
}

}  // namespace planomat
