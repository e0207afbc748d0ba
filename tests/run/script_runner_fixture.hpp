#pragma once

// What the script-runner tests of every platform share: the stand-in interpreter first on PATH,
// a scratch directory per test and readers of the task's run state.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "run/script_runner.hpp"
#include "support/environment.hpp"
#include "support/scoped_environment.hpp"
#include "support/scratch_directory.hpp"
#include "support/wait.hpp"

namespace planomat::testing {

inline const std::string kStandin = PLANOMAT_STANDIN_DIR "/pwsh" PLANOMAT_EXECUTABLE_SUFFIX;

// The entries joined as this platform's PATH.
inline std::string pathList(const std::vector<std::string>& entries) {
  std::string list;
  for (const auto& entry : entries) {
    if (!list.empty()) list += pathListSeparator();
    list += entry;
  }
  return list;
}

// The stand-in's folder before the inherited PATH, so a real interpreter is never found first.
inline std::string standInPath() {
  return pathList({PLANOMAT_STANDIN_DIR, environment("PATH").value_or("")});
}

class ScriptRunnerTest : public ::testing::Test {
 protected:
  void setPath(const std::string& path) const { path_.set(path); }
  void restorePath() const { path_.set(standInPath_); }

  std::string writeScript(const std::string& name, const std::string& content) const {
    scratch_.writeText(name, content);
    return scratch_.path(name);
  }

  // A statement that starts a second stand-in, which shares the script's output and sleeps for
  // five seconds after the script has ended.
  std::string backgroundChild() const {
    std::string sleeper = writeScript("sleeper.ps1", "Start-Sleep -Seconds 5\n");
    return "Start-Process -NoNewWindow -FilePath '" + kStandin +
           "' -ArgumentList '-NoProfile','-ExecutionPolicy','Bypass','-File','" + sleeper + "'\n";
  }

  static std::vector<RunEntry> historyOf(const Task& task) {
    History history = task.history();
    return history ? *history : std::vector<RunEntry>{};
  }

  // The handle of the run under way, or an empty one when none began within the limit.
  static CancelHandle waitForCancelHandle(Task& task) {
    CancelHandle handle;
    waitUntil(
        [&] {
          handle = task.cancelHandle();
          return static_cast<bool>(handle);
        },
        std::chrono::seconds(5), std::chrono::milliseconds(1));
    return handle;
  }

  ScratchDirectory scratch_{"runner-test"};
  std::string standInPath_ = standInPath();
  ScopedEnvironment path_{"PATH", standInPath_};
};

}  // namespace planomat::testing
