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

// Large reads keep the drain close to pipe speed when a script writes a lot.
constexpr std::size_t kReadBufferSize = 1 << 20;
// The longest a stop request waits for the drain thread to notice it.
constexpr std::chrono::milliseconds kReadSlice{100};

// Reads the output on its own thread from construction on, so the child never blocks on a
// full pipe; keeps the first kOutputLimit bytes and only counts the rest.
class OutputDrain {
 public:
  explicit OutputDrain(platform::ChildProcess& process)
      : process_(process), thread_([this](std::stop_token stop) { drain(stop); }) {}

  // Waits at most `grace` for the end of the output, then stops reading.
  void finish(std::chrono::nanoseconds grace) {
    {
      MutexLock lock(mutex_);
      drained_.waitFor(mutex_, grace, [this]() REQUIRES(mutex_) { return ended_; });
    }
    thread_.request_stop();
    thread_.join();
  }

  // Valid after finish().
  std::string takeOutput() { return std::move(output_); }
  bool truncated() const { return truncated_; }

 private:
  void drain(std::stop_token stop) {
    std::vector<char> buffer(kReadBufferSize);
    while (!stop.stop_requested()) {
      auto chunk = process_.readOutput(buffer, kReadSlice);
      // A failing read ends the output as well: nothing more can be read from that pipe.
      if (!chunk || chunk->ended) break;
      keep(std::string_view(buffer.data(), chunk->size));
    }
    {
      MutexLock lock(mutex_);
      ended_ = true;
    }
    drained_.notifyAll();
  }

  void keep(std::string_view bytes) {
    std::size_t room = kOutputLimit - output_.size();
    if (bytes.size() > room) truncated_ = true;
    output_.append(bytes.substr(0, room));
  }

  platform::ChildProcess& process_;
  std::string output_;  // owned by the drain thread until finish() has joined it
  bool truncated_ = false;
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

ProcessRun failedRun(std::string reason) {
  return ProcessRun{.error = fail(std::move(reason)), .output = {}, .truncated = false};
}

ProcessRun superviseProcess(platform::ChildProcess& process, const Deadline& deadline) {
  OutputDrain drain(process);
  Result<std::uint32_t> exitCode;
  {
    std::jthread killer([&](std::stop_token stop) {
      if (deadline.waitForEnd(stop)) process.kill();
    });
    exitCode = process.wait();
  }
  drain.finish(kOutputGrace);
  process.closeOutput();
  return ProcessRun{
      .error = exitError(exitCode), .output = drain.takeOutput(), .truncated = drain.truncated()};
}

}  // namespace

std::string exitStatusText(std::uint32_t code) {
  if (code < 65536) return "exit status " + std::to_string(code);
  char hex[8];
  auto end = std::to_chars(std::begin(hex), std::end(hex), code, 16).ptr;
  return "exit status 0x" + std::string(hex, end);
}

ProcessRun runBoundProcess(const std::string& executable, const std::vector<std::string>& arguments,
                           const Deadline& deadline) {
  if (auto end = deadline.end()) {
    return failedRun(*end == DeadlineEnd::timeout ? "context deadline exceeded"
                                                  : "context canceled");
  }
  auto process = platform::startProcess(executable, arguments);
  if (!process) return failedRun(process.error().message);
  try {
    return superviseProcess(**process, deadline);
  } catch (const std::exception& failure) {
    // Only thread creation can throw here; the process handle kills and collects the child.
    return failedRun(failure.what());
  }
}

}  // namespace planomat
