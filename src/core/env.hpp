#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/time_point.hpp"
#include "core/timer.hpp"
#include "platform/platform.hpp"
#include "platform/wall_clock_watch.hpp"

namespace planomat {

class Deadline;
class ScriptOutput;

// What a run asks of its process beside the command line and the added variables.
struct ProcessOptions {
  std::string workingDirectory;                // empty: the service's own
  std::vector<std::uint32_t> successCodes{0};  // the exit codes that give no error
};

// Everything the task service asks of the world outside the process: the clock, timers, script
// processes and the file calls of the configuration and history stores. The service receives
// one Env; the real one is the platform's, and tests hand in one whose clock they move by hand
// and whose processes and files they script.
class Env {
 public:
  virtual ~Env() = default;

  // The wall-clock and monotonic readings, taken together.
  virtual TimePoint now() const = 0;

  // Calls `action` once, after `delay` on the monotonic clock and away from the calling thread;
  // a delay of zero or less is due at once. Timer::stop() keeps a pending call from happening.
  virtual Timer after(Duration delay, std::function<void()> action) = 0;

  // Calls `changed` each time the wall clock is set, until the watch is destroyed. Without a
  // watch, a change is seen only when a timer next reads the clock.
  virtual Result<std::unique_ptr<platform::WallClockWatch>> watchWallClock(
      std::function<void()> changed) = 0;

  // Starts `executable` unless the deadline has ended already, ends it when the deadline ends
  // while it runs, and collects its merged output into `output`. The error is none for an exit
  // code among the options' success codes.
  virtual Result<> runProcess(const std::string& executable,
                              const std::vector<std::string>& arguments, const Deadline& deadline,
                              ScriptOutput& output,
                              const platform::EnvironmentVariables& environment,
                              const ProcessOptions& options = {}) = 0;

  // The file calls of the configuration save and of the history store.
  virtual platform::FileSystem& configFiles() = 0;
  virtual platform::HistoryFileSystem& historyFiles() = 0;
};

// The platform's clock, timer threads, processes and files.
Env& realEnv();

}  // namespace planomat
