// A task's run settings through the stand-in interpreter, the same on every platform: the
// arguments after the script, the added variables, the working directory, the interpreter and
// the exit codes that count as success.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/platform.hpp"
#include "run/failure_notifier.hpp"
#include "run/run_command.hpp"
#include "run/script_runner.hpp"
#include "run/script_runner_fixture.hpp"
#include "support/result_text.hpp"

namespace planomat {
namespace {

using namespace std::chrono_literals;
using testing::errorText;
using testing::fromUtf8;
using testing::kStandin;
using testing::ScriptRunnerTest;
namespace fs = std::filesystem;

class RunSettingsTest : public ScriptRunnerTest {
 protected:
  // Runs a task of `script` with `settings` and gives its one history entry.
  RunEntry runWith(const RunSettings& settings, const std::string& script,
                   const platform::EnvironmentVariables& added = {}) {
    Task task;
    task.Path = writeScript("task.ps1", script);
    task.Run = settings;
    result_ = runner_.run(task, Trigger::manual, added);
    auto history = historyOf(task);
    EXPECT_EQ(history.size(), 1u);
    return history.empty() ? RunEntry{} : history.front();
  }

  ScriptRunner runner_{realEnv(), ""};
  Result<> result_;
};

TEST_F(RunSettingsTest, ArgumentsReachTheScriptEachUnchanged) {
  RunSettings settings;
  settings.Arguments = {
      "-Mode",     "Full",
      "a b",       R"(say "hi")",
      "x;y",       "",
      "tab\there", R"(C:\Pfad mit Leerzeichen\)",
      R"(\"\\")",  "& echo nein",
      "$env:PATH", "| more",
      "Grüße ä€",
  };
  RunEntry entry = runWith(settings, "Write-Output $args.Count\nWrite-Output $args\n");
  std::string expected = std::to_string(settings.Arguments.size()) + "\n";
  for (const auto& argument : settings.Arguments) expected += argument + "\n";
  EXPECT_EQ(errorText(result_), testing::kSucceeded);
  EXPECT_EQ(*entry.Output, expected);
}

TEST_F(RunSettingsTest, VariablesAreAddedAndTheCallersTakeThePlaceOfTheTasks) {
  testing::ScopedEnvironment inherited("PLANOMAT_INHERITED", "geerbt");
  testing::ScopedEnvironment replaced("PLANOMAT_REPLACED", "alt");
  RunSettings settings;
  settings.Environment = {{"PLANOMAT_ZIEL", R"(D:\Sicherung; mit "Leerzeichen")"},
                          {"PLANOMAT_REPLACED", "neu"},
                          {"PLANOMAT_EMPTY", ""},
                          {"planomat_failed_task", "vom Task"}};
  RunEntry entry = runWith(settings,
                           "Write-Output $env:PLANOMAT_ZIEL\n"
                           "Write-Output $env:PLANOMAT_REPLACED\n"
                           "Write-Output $env:PLANOMAT_INHERITED\n"
                           "Write-Output $env:PLANOMAT_EMPTY\n"
                           "Write-Output $env:PLANOMAT_FAILED_TASK\n",
                           {{"PLANOMAT_FAILED_TASK", "Backup"}});
  EXPECT_EQ(errorText(result_), testing::kSucceeded);
  EXPECT_EQ(*entry.Output, "D:\\Sicherung; mit \"Leerzeichen\"\nneu\ngeerbt\n\nBackup\n");
}

TEST_F(RunSettingsTest, WorkingDirectoryIsTheRunsFolder) {
  fs::create_directories(fromUtf8(scratch_.path("daten")));
  const std::string here = testing::utf8(fs::current_path());
  struct {
    const char* name;
    std::string workingDir;
    std::string scriptsDir;
    std::string expected;
  } const cases[] = {
      {"none: the service's own", "", "", here},
      {"absolute", scratch_.path("daten"), "", scratch_.path("daten")},
      // The script path is relative as well; it must still name the script in the other folder.
      {"relative to the scripts folder", "daten", scratch_.path(), scratch_.path("daten")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeScript("pwd.ps1", "Write-Output $PWD.Path\n");
    Task task;
    task.Path = c.scriptsDir.empty() ? scratch_.path("pwd.ps1") : "pwd.ps1";
    task.Run.WorkingDir = c.workingDir;
    auto result = ScriptRunner(realEnv(), c.scriptsDir).run(task, Trigger::manual);
    EXPECT_EQ(errorText(result), testing::kSucceeded);
    auto history = historyOf(task);
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(*history[0].Output, c.expected + "\n");
  }
}

TEST_F(RunSettingsTest, AMissingWorkingDirectoryFailsTheRunBeforeTheStart) {
  const std::string missing = scratch_.path("fehlt");
  const std::string reason = errorText(platform::fileExists(missing));
  RunSettings settings;
  settings.WorkingDir = missing;
  RunEntry entry = runWith(settings, "Write-Output 'nie'\n");
  const std::string text = "Arbeitsverzeichnis nicht gefunden: " + missing + " (" + reason + ")";
  EXPECT_EQ(errorText(result_), text);
  EXPECT_EQ(entry.Outcome, RunOutcome::error);
  EXPECT_EQ(*entry.Output, text);
  EXPECT_EQ(entry.Duration, Duration::zero());
}

class InterpreterChoice : public RunSettingsTest {
 protected:
  void SetUp() override {
    fs::create_directories(fromUtf8(otherHome_));
    fs::copy_file(fromUtf8(kStandin), fromUtf8(other_));
    setPath(testing::pathList({PLANOMAT_STANDIN_DIR, otherHome_}));
  }

  // A second stand-in under the other name, in a folder of its own.
  const std::string otherHome_ = scratch_.path("other");
  const std::string other_ = platform::joinPath(otherHome_, platform::interpreterNames().at(1));
};

TEST_F(InterpreterChoice, RunsTheChosenOne) {
  const std::string standinHome = PLANOMAT_STANDIN_DIR;
  struct {
    std::string interpreter;
    std::string home;
  } const cases[] = {
      {"", standinHome},          {"pwsh", standinHome}, {"powershell", otherHome_},
      {"PowerShell", otherHome_}, {other_, otherHome_},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.interpreter);
    RunSettings settings;
    settings.Interpreter = c.interpreter;
    RunEntry entry = runWith(settings, "Write-Output $PSHOME\n");
    EXPECT_EQ(errorText(result_), testing::kSucceeded);
    EXPECT_TRUE(fs::equivalent(fromUtf8(entry.Output->substr(0, entry.Output->size() - 1)),
                               fromUtf8(c.home)))
        << *entry.Output;
  }
}

// Off the PATH: an absolute path still runs; a name falls back only to its own usual place.
TEST_F(InterpreterChoice, OffThePathOnlyItsOwnPlaceIsTried) {
  setPath(scratch_.path("leer"));
  RunSettings settings;
  settings.Interpreter = other_;
  EXPECT_EQ(*runWith(settings, "Write-Output 'ja'\n").Output, "ja\n");

  const std::string fallback = platform::interpreterFallback();
  const std::string fallbackName = fallback.substr(platform::fileNameStart(fallback));
  for (const std::string& name : platform::interpreterNames()) {
    SCOPED_TRACE(name);
    std::string choice = name.substr(0, name.find('.'));
    auto path = interpreterPath(choice);
    if (name == fallbackName) {
      EXPECT_EQ(errorText(path), testing::kSucceeded);
      EXPECT_EQ(path.value_or(""), fallback);
      continue;
    }
    EXPECT_EQ(errorText(path), "start " + name + ": not found on the PATH");
    settings.Interpreter = choice;
    RunEntry entry = runWith(settings, "Write-Output 'nie'\n");
    EXPECT_EQ(errorText(result_), "start " + name + ": not found on the PATH");
    EXPECT_EQ(entry.Outcome, RunOutcome::error);
    EXPECT_EQ(*entry.Output, "\n[Fehler] start " + name + ": not found on the PATH");
  }
}

TEST_F(RunSettingsTest, SuccessCodesDecideTheOutcome) {
  struct {
    std::vector<std::uint32_t> codes;
    std::string script;
    std::string timeout;
    RunOutcome outcome;
    std::string output;
    std::string error;
  } const cases[] = {
      {{0}, "exit 0\n", "", RunOutcome::success, "", testing::kSucceeded},
      {{0}, "exit 3\n", "", RunOutcome::error, "\n[Fehler] exit status 3", "exit status 3"},
      {{0, 1, 2, 3},
       "Write-Output 'kopiert'\nexit 3\n",
       "",
       RunOutcome::success,
       "kopiert\n",
       testing::kSucceeded},
      {{0, 1, 2, 3},
       "exit 8\n",
       "",
       RunOutcome::error,
       "\n[Fehler] exit status 8",
       "exit status 8"},
      // 0 is a success only when listed.
      {{3}, "exit 0\n", "", RunOutcome::error, "\n[Fehler] exit status 0", "exit status 0"},
      // A killed run's exit code 1 is never one, even when 1 is listed.
      {{0, 1},
       "Write-Output 'los'\nStart-Sleep -Seconds 10\n",
       "2s",
       RunOutcome::timeout,
       "los\n\n[Abgebrochen: Timeout]\n[Fehler] exit status 1",
       "exit status 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script + " " + std::to_string(c.codes.size()) + " codes");
    Task task;
    task.Path = writeScript("codes.ps1", c.script);
    task.Timeout = c.timeout;
    task.Run.SuccessCodes = c.codes;
    auto result = runner_.run(task, Trigger::scheduled);
    EXPECT_EQ(errorText(result), c.error);
    auto history = historyOf(task);
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].Outcome, c.outcome);
    EXPECT_EQ(*history[0].Output, c.output);
  }
}

TEST_F(InterpreterChoice, AChoiceThatIsNotFoundIsAStartUpWarning) {
  const std::string missing = platform::joinPath(scratch_.path("fehlt"), "pwsh");
  const std::string fallback = platform::interpreterFallback();
  const std::string fallbackName = fallback.substr(platform::fileNameStart(fallback));
  std::string offThePath;  // the name that has no fallback of its own
  for (const std::string& name : platform::interpreterNames()) {
    if (name != fallbackName) offThePath = name;
  }
  struct {
    std::string path;
    std::string interpreter;
    std::string warning;  // empty: none
  } const cases[] = {
      {PLANOMAT_STANDIN_DIR, "", ""},
      {PLANOMAT_STANDIN_DIR, "pwsh", ""},
      {scratch_.path("leer"), other_, ""},
      {PLANOMAT_STANDIN_DIR, missing,
       "WARN: Task \"Sicherung\": Interpreter \"" + missing + "\" nicht gefunden (" +
           errorText(platform::fileExists(missing)) + "); jeder Lauf schlägt fehl."},
      {scratch_.path("leer"), offThePath.substr(0, offThePath.find('.')),
       "WARN: Task \"Sicherung\": Interpreter \"" + offThePath.substr(0, offThePath.find('.')) +
           "\" nicht gefunden (start " + offThePath +
           ": not found on the PATH); jeder Lauf schlägt fehl."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.interpreter);
    setPath(c.path);
    Task task;
    task.Name = "Sicherung";
    task.Run.Interpreter = c.interpreter;
    EXPECT_EQ(chosenInterpreterWarning(task).value_or(""), c.warning);
  }
}

// A run whose exit code is one of its task's success codes starts no notification: the first
// one the notification task receives is that of a later, failed run of another task.
TEST_F(RunSettingsTest, ASuccessCodeStartsNoFailureNotification) {
  auto makeTask = [&](const std::string& name, const std::string& script) {
    auto task = std::make_shared<Task>();
    task->Name = name;
    task->Path = writeScript(name + ".ps1", script);
    task->OnFailure = "Melden";
    return task;
  };
  TaskPtr copy = makeTask("Kopie", "exit 3\n");
  copy->Run.SuccessCodes = {0, 3};
  TaskPtr broken = makeTask("Kaputt", "exit 3\n");
  TaskPtr notify = makeTask("Melden", "Write-Output $env:PLANOMAT_FAILED_TASK\n");
  auto runner = std::make_shared<ScriptRunner>(realEnv(), "");
  std::unordered_map<std::string, TaskPtr> tasks{
      {"Kopie", copy}, {"Kaputt", broken}, {"Melden", notify}};
  auto notifier = FailureNotifier::observe(
      realEnv(),
      [tasks](std::string_view name) {
        auto found = tasks.find(std::string(name));
        return found == tasks.end() ? nullptr : found->second;
      },
      runner);

  EXPECT_EQ(errorText(runner->run(*copy, Trigger::scheduled)), testing::kSucceeded);
  EXPECT_EQ(errorText(runner->run(*broken, Trigger::scheduled)), "exit status 3");
  ASSERT_TRUE(testing::waitUntil([&] { return !historyOf(*notify).empty(); }, 30s));
  EXPECT_EQ(*historyOf(*notify).back().Output, "Kaputt\n");
  EXPECT_TRUE(testing::waitUntil([&] { return !notify->running(); }, 30s));
}

}  // namespace
}  // namespace planomat
