// Running a script against the rules only POSIX has: the system's reason texts, a child that
// leaves the interpreter's process group, and the interpreter search with its mode bits, a
// colon-separated PATH and /usr/bin/pwsh as the last resort.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "run/script_process.hpp"
#include "run/script_runner.hpp"
#include "run/script_runner_fixture.hpp"
#include "support/result_text.hpp"

namespace planomat {
namespace {

using namespace std::chrono_literals;
using testing::errorText;
using testing::ScriptRunnerTest;
namespace fs = std::filesystem;

const ScriptRunner kRunner(realEnv(), "");

TEST_F(ScriptRunnerTest, MissingScriptAndInterpreterInTheSystemsWords) {
  Task task;
  task.Path = scratch_.path("missing.ps1");
  EXPECT_EQ(errorText(kRunner.run(task, Trigger::manual)),
            "stat " + task.Path + ": no such file or directory");
  EXPECT_EQ(*historyOf(task)[0].Output, "Script nicht gefunden: " + task.Path + " (stat " +
                                            task.Path + ": no such file or directory)");

  if (fs::exists("/usr/bin/pwsh"))
    GTEST_SKIP() << "a real interpreter at /usr/bin/pwsh would start";
  Task orphan;
  orphan.Path = writeScript("orphan.ps1", "Write-Output 'nie'\n");
  setPath(scratch_.path());
  auto result = kRunner.run(orphan, Trigger::manual);
  restorePath();
  EXPECT_EQ(errorText(result), "start /usr/bin/pwsh: no such file or directory");
  EXPECT_EQ(*historyOf(orphan)[0].Output,
            "\n[Fehler] start /usr/bin/pwsh: no such file or directory");
}

// A child that left the interpreter's process group is not reached by the kill, and holds the
// output until the grace is over.
TEST_F(ScriptRunnerTest, DetachedChildOutlivesTheKillAndDelaysTheRunByAtMostTheGrace) {
  Task task;
  task.Path = writeScript("background.ps1",
                          "Start-Process -NoNewWindow -FilePath setsid -ArgumentList sleep,5\n"
                          "Start-Sleep -Seconds 10\n");
  task.Timeout = "300ms";
  auto started = std::chrono::steady_clock::now();
  auto result = kRunner.run(task, Trigger::manual);
  auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_GE(elapsed, kOutputGrace - 100ms);
  EXPECT_LT(elapsed, kOutputGrace + 2s);
  EXPECT_EQ(errorText(result), "exit status 1");
  EXPECT_FALSE(historyOf(task)[0].success());
  EXPECT_EQ(*historyOf(task)[0].Output, "\n[Abgebrochen: Timeout]\n[Fehler] exit status 1");
  EXPECT_FALSE(task.running());
}

TEST_F(ScriptRunnerTest, PowershellPathIsPwshThenPowershellThenUsrBinPwsh) {
  // An executable file that does nothing.
  auto writeExecutable = [&](const std::string& directory, const std::string& name) {
    std::string file = writeScript(directory + "/" + name, "#!/bin/sh\n");
    fs::permissions(file, fs::perms::owner_all);
    return file;
  };
  std::string first = scratch_.path("first");
  std::string second = scratch_.path("second");
  fs::create_directories(first);
  fs::create_directories(second);
  setPath(first + ":" + second);
  EXPECT_EQ(powershellPath(), "/usr/bin/pwsh");

  std::string powershell = writeExecutable("first", "powershell");
  EXPECT_EQ(powershellPath(), powershell);

  // The first name wins over directory order, and nothing is cached between calls.
  std::string pwsh = writeExecutable("second", "pwsh");
  EXPECT_EQ(powershellPath(), pwsh);

  fs::remove(pwsh);
  EXPECT_EQ(powershellPath(), powershell);

  // A file without the execute bit is no interpreter.
  fs::permissions(powershell, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(powershellPath(), "/usr/bin/pwsh");
}

}  // namespace
}  // namespace planomat
