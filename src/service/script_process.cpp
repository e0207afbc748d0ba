#include "service/script_process.hpp"

#include <charconv>
#include <exception>
#include <iterator>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "base/condition_variable.hpp"
#include "platform/platform.hpp"

namespace planomat {
namespace {

// Reads of this size keep the drain close to pipe speed when a script writes a lot.
constexpr std::size_t kReadBufferSize = 64 * 1024;
// The longest a stop request waits for the drain thread to notice it.
constexpr std::chrono::milliseconds kReadSlice{100};

// Reads the output on its own thread from construction on, so the child never blocks on a
// full pipe.
class OutputDrain {
 public:
  OutputDrain(platform::ChildProcess& process, ScriptOutput& output)
      : process_(process),
        output_(output),
        thread_([this](std::stop_token stop) { drain(stop); }) {}

  // Waits at most `grace` for the end of the output, then stops reading.
  void finish(std::chrono::nanoseconds grace) {
    {
      MutexLock lock(mutex_);
      drained_.waitFor(mutex_, grace, [this]() REQUIRES(mutex_) { return ended_; });
    }
    thread_.request_stop();
    thread_.join();
  }

 private:
  void drain(std::stop_token stop) {
    std::vector<char> buffer(kReadBufferSize);
    while (!stop.stop_requested()) {
      auto chunk = process_.readOutput(buffer, kReadSlice);
      // A failing read ends the output as well: nothing more can be read from that pipe.
      if (!chunk || chunk->ended) break;
      output_.append(std::string_view(buffer.data(), chunk->size));
    }
    {
      MutexLock lock(mutex_);
      ended_ = true;
    }
    drained_.notifyAll();
  }

  platform::ChildProcess& process_;
  ScriptOutput& output_;
  Mutex mutex_;
  ConditionVariable drained_;
  bool ended_ GUARDED_BY(mutex_) = false;
  std::jthread thread_;
};

Result<> exitError(const Result<std::uint32_t>& exitCode) {
  if (!exitCode) return std::unexpected(exitCode.error());
  if (*exitCode == 0) return {};
  return fail(exitStatusText(*exitCode));
}

Result<> superviseProcess(platform::ChildProcess& process, const Deadline& deadline,
                          ScriptOutput& output) {
  OutputDrain drain(process, output);
  Result<std::uint32_t> exitCode;
  {
    std::jthread killer([&](std::stop_token stop) {
      if (deadline.waitForEnd(stop)) process.kill();
    });
    exitCode = process.wait();
  }
  drain.finish(kOutputGrace);
  process.closeOutput();
  return exitError(exitCode);
}

}  // namespace

std::string exitStatusText(std::uint32_t code) {
  if (code < 65536) return "exit status " + std::to_string(code);
  char hex[8];
  auto end = std::to_chars(std::begin(hex), std::end(hex), code, 16).ptr;
  return "exit status 0x" + std::string(hex, end);
}

Result<> runBoundProcess(const std::string& executable, const std::vector<std::string>& arguments,
                         const Deadline& deadline, ScriptOutput& output,
                         const platform::EnvironmentVariables& environment) {
  if (auto end = deadline.end()) {
    return fail(*end == DeadlineEnd::timeout ? "context deadline exceeded" : "context canceled");
  }
  auto process = platform::startProcess(executable, arguments, environment);
  if (!process) return std::unexpected(process.error());
  try {
    return superviseProcess(**process, deadline, output);
  } catch (const std::exception& failure) {
    // Only thread creation can throw here; the process handle kills and collects the child.
    return fail(failure.what());
  }
}

}  // namespace planomat
