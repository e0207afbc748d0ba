#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/env.hpp"
#include "core/timer.hpp"
#include "platform/platform.hpp"
#include "platform/wall_clock_watch.hpp"
#include "run/script_process.hpp"

namespace planomat {
namespace {

// The system's clocks, the real timers and processes, and the files on disk. A real process
// is watched on the steady clock, which is this env's monotonic reading, so its deadline and
// its supervision agree on when the limit passes.
class RealEnv final : public Env {
 public:
  TimePoint now() const override { return TimePoint::now(); }

  Timer after(Duration delay, std::function<void()> action) override {
    return realTimer(delay, std::move(action));
  }

  Result<std::unique_ptr<platform::WallClockWatch>> watchWallClock(
      std::function<void()> changed) override {
    return platform::watchWallClock(std::move(changed));
  }

  Result<> runProcess(const std::string& executable, const std::vector<std::string>& arguments,
                      const Deadline& deadline, ScriptOutput& output,
                      const platform::EnvironmentVariables& environment,
                      const ProcessOptions& options) override {
    return runBoundProcess(executable, arguments, deadline, output, environment, options);
  }

  platform::FileSystem& configFiles() override { return platform::realFileSystem(); }
  platform::HistoryFileSystem& historyFiles() override { return platform::realHistoryFileSystem(); }
};

}  // namespace

Env& realEnv() {
  // Never destroyed: timer and run threads may still reach it while the process exits.
  static RealEnv* env = new RealEnv;
  return *env;
}

}  // namespace planomat
