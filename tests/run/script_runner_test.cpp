// Running a script with the stand-in interpreter, the same on every platform: output, exit
// codes, the time limit, a cancel, a missing script or interpreter, added variables and the
// interpreter search. The POSIX-only rules are in script_runner_posix_test.cpp.

#include "run/script_runner.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.hpp"
#include "run/deadline.hpp"
#include "run/script_process.hpp"
#include "run/script_runner_fixture.hpp"
#include "support/manual_env.hpp"
#include "support/result_text.hpp"

namespace planomat {
namespace {

using namespace std::chrono_literals;
using testing::errorText;
using testing::ScriptRunnerTest;
using testing::waitUntil;
namespace fs = std::filesystem;

// Runs against the working directory, as with an empty scripts_dir.
const ScriptRunner kRunner(realEnv(), "");

struct OutcomeCase {
  std::string name;
  std::optional<std::string> script;  // none: the script file does not exist
  std::string timeout;
  RunOutcome outcome;
  std::string output;  // "{path}" stands for the resolved script path
  std::string error;   // testing::kSucceeded for success
  Duration maxDuration;
};

std::string expand(std::string text, const std::string& path) {
  for (auto at = text.find("{path}"); at != std::string::npos; at = text.find("{path}")) {
    text.replace(at, 6, path);
  }
  return text;
}

TEST_F(ScriptRunnerTest, OutcomesTable) {
  // The system's reason, in its own words, which differ between platforms.
  const std::string notFound = errorText(platform::fileExists(scratch_.path("missing.ps1")));
  const std::string missing = "Script nicht gefunden: {path} (" + notFound + ")";
  const OutcomeCase cases[] = {
      {"exit code 0", "Write-Output 'hallo'\n", "", RunOutcome::success, "hallo\n",
       testing::kSucceeded, 5s},
      {"no output", "# nothing to say\n", "", RunOutcome::success, "", testing::kSucceeded, 5s},
      {"exit code 3", "[Console]::Error.WriteLine('kaputt')\nexit 3\n", "", RunOutcome::error,
       "kaputt\n\n[Fehler] exit status 3", "exit status 3", 5s},
      {"missing script", std::nullopt, "", RunOutcome::missing, missing, notFound, 0ns},
      {"missing script beats negative limit", std::nullopt, "-1s", RunOutcome::missing, missing,
       notFound, 0ns},
      // Long enough for the interpreter to start and write even on a loaded machine under Wine.
      {"limit passes", "Write-Output 'los'\nStart-Sleep -Seconds 10\n", "2s", RunOutcome::timeout,
       "los\n\n[Abgebrochen: Timeout]\n[Fehler] exit status 1", "exit status 1", 5s},
      {"negative limit", "Write-Output 'nie'\n", "-1s", RunOutcome::timeout,
       "\n[Abgebrochen: Timeout]\n[Fehler] context deadline exceeded", "context deadline exceeded",
       1s},
      {"limit passes before the start", "Write-Output 'nie'\n", "1ns", RunOutcome::timeout,
       "\n[Abgebrochen: Timeout]\n[Fehler] context deadline exceeded", "context deadline exceeded",
       1s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = scratch_.path("missing.ps1");
    if (c.script) path = writeScript("outcome.ps1", *c.script);
    Task task;
    task.Path = path;
    task.Timeout = c.timeout;

    TimePoint before = TimePoint::now();
    auto result = kRunner.run(task, Trigger::manual);
    TimePoint after = TimePoint::now();

    EXPECT_EQ(errorText(result), expand(c.error, path));
    auto history = historyOf(task);
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].Outcome, c.outcome);
    EXPECT_EQ(history[0].success(), c.outcome == RunOutcome::success);
    EXPECT_TRUE(history[0].manual());
    EXPECT_EQ(*history[0].Output, expand(c.output, path));
    EXPECT_LE(history[0].Duration, c.maxDuration);
    // The start or, for a missing script, the detection: both fall within the call.
    EXPECT_GE(history[0].Time.mono, before.mono);
    EXPECT_LE(history[0].Time.mono, after.mono);
    EXPECT_FALSE(task.running());
    EXPECT_FALSE(task.cancelHandle());
  }
}

// Neither name on PATH: the fallback path is started, and its failed start is the run's error.
TEST_F(ScriptRunnerTest, MissingInterpreterFailsTheRunWithItsStartError) {
  const std::string fallback = platform::interpreterFallback();
  if (fs::exists(testing::fromUtf8(fallback))) {
    GTEST_SKIP() << "a program at " << fallback << " exists and would start";
  }
  // The system's reason, in its own words, which differ between platforms.
  const std::string startError = errorText(platform::startProcess(fallback, {}));
  ASSERT_TRUE(startError.starts_with("start " + fallback + ": ")) << startError;
  Task task;
  task.Path = writeScript("orphan.ps1", "Write-Output 'nie'\n");
  setPath(scratch_.path());
  auto result = kRunner.run(task, Trigger::manual);
  restorePath();
  EXPECT_EQ(errorText(result), startError);
  auto history = historyOf(task);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].Outcome, RunOutcome::error);
  EXPECT_EQ(*history[0].Output, "\n[Fehler] " + startError);
  EXPECT_LE(history[0].Duration, 1s);
  EXPECT_FALSE(task.running());
  EXPECT_FALSE(task.cancelHandle());
}

TEST_F(ScriptRunnerTest, LimitEndsTheRunAfterAboutTheLimit) {
  Task task;
  task.Path = writeScript("sleep.ps1", "Start-Sleep -Seconds 10\n");
  task.Timeout = "300ms";
  (void)kRunner.run(task, Trigger::scheduled);
  auto history = historyOf(task);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_GE(history[0].Duration, 300ms);
  EXPECT_LT(history[0].Duration, 5s);
  EXPECT_FALSE(history[0].manual());
}

TEST_F(ScriptRunnerTest, RelativePathJoinsTheScriptsDirectory) {
  writeScript("jobs/a.ps1", "Write-Output 'a'\n");
  Task task;
  task.Path = "jobs/./x/../a.ps1";
  ASSERT_TRUE(ScriptRunner(realEnv(), scratch_.path()).run(task, Trigger::manual));
  EXPECT_EQ(*historyOf(task)[0].Output, "a\n");
}

TEST_F(ScriptRunnerTest, DirectoryPassesTheExistenceTest) {
  Task task;
  task.Path = scratch_.path();
  auto result = kRunner.run(task, Trigger::manual);
  // The interpreter itself refuses a directory; the run is not a "not found".
  EXPECT_EQ(errorText(result), "exit status 64");
  EXPECT_EQ(historyOf(task)[0].Output->find("Script nicht gefunden"), std::string::npos);
}

TEST_F(ScriptRunnerTest, OutputIsCutAfterExactlyOneMebibyte) {
  struct {
    std::size_t written;
    std::string expected;
  } const cases[] = {
      {1048576, std::string(1048576, 'x')},
      {1048577, std::string(1048576, 'x') + "\n...[gekürzt]..."},
      {5 * 1048576, std::string(1048576, 'x') + "\n...[gekürzt]..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    Task task;
    task.Path =
        writeScript("big.ps1", "[Console]::Out.Write('x' * " + std::to_string(c.written) + ")\n");
    ASSERT_TRUE(kRunner.run(task, Trigger::manual));
    auto history = historyOf(task);
    ASSERT_EQ(history.size(), 1u);
    EXPECT_TRUE(*history[0].Output == c.expected) << "size " << history[0].Output->size();
  }
}

TEST_F(ScriptRunnerTest, MarkersFollowTheCutInOrder) {
  Task task;
  task.Path =
      writeScript("big-slow.ps1", "[Console]::Out.Write('x' * 1048577)\nStart-Sleep -Seconds 10\n");
  task.Timeout = "2s";  // after the whole output, even on a loaded machine under Wine
  (void)kRunner.run(task, Trigger::manual);
  std::string expected = std::string(1048576, 'x') +
                         "\n...[gekürzt]...\n[Abgebrochen: Timeout]\n[Fehler] exit status 1";
  EXPECT_TRUE(*historyOf(task)[0].Output == expected);
}

TEST_F(ScriptRunnerTest, StreamsInterleaveAsWritten) {
  Task task;
  task.Path = writeScript("chatty.ps1",
                          "[Console]::Out.Write('a')\n[Console]::Out.Flush()\n"
                          "[Console]::Error.WriteLine('b')\nWrite-Output 'c'\n"
                          "[Console]::Error.WriteLine('d')\nWrite-Output 'e'\n");
  ASSERT_TRUE(kRunner.run(task, Trigger::manual));
  EXPECT_EQ(*historyOf(task)[0].Output, "ab\nc\nd\ne\n");
}

TEST_F(ScriptRunnerTest, CancelDuringTheRunKillsTheInterpreter) {
  Task task;
  task.Path = writeScript("slow.ps1", "Write-Output 'begonnen'\nStart-Sleep -Seconds 10\n");
  Result<> result;
  std::jthread run([&] { result = kRunner.run(task, Trigger::manual); });
  CancelHandle cancel = waitForCancelHandle(task);
  ASSERT_TRUE(cancel) << "the run set no cancel handle";
  // Once the interpreter runs the script: a loaded machine under Wine may take a while.
  EXPECT_TRUE(waitUntil(
      [&] {
        auto live = task.liveOutput();
        return live && !live->output.text.empty();
      },
      5s));
  cancel();
  cancel();
  run.join();

  EXPECT_EQ(errorText(result), "exit status 1");
  auto history = historyOf(task);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_FALSE(history[0].success());
  EXPECT_EQ(history[0].Outcome, RunOutcome::cancelled);
  EXPECT_EQ(*history[0].Output, "begonnen\n\n[Fehler] exit status 1");
  EXPECT_LT(history[0].Duration, 5s);

  cancel();  // late calls, after the run and after the handle was cleared, change nothing
  EXPECT_EQ(historyOf(task).size(), 1u);
  EXPECT_FALSE(task.running());
  EXPECT_FALSE(task.cancelHandle());
}

// The handle is taken while the run is surely under way: from within its process.
TEST_F(ScriptRunnerTest, CancelAfterASuccessfulRunChangesNothing) {
  testing::ManualEnv env;
  Task task;
  task.Path = writeScript("hello.ps1", "Write-Output 'hallo'\n");
  CancelHandle cancel;
  env.scriptProcesses([&](const testing::ProcessCall& call) -> Result<> {
    cancel = task.cancelHandle();
    call.output.append("hallo\n");
    return {};
  });
  ASSERT_TRUE(ScriptRunner(env, "").run(task, Trigger::manual));
  ASSERT_TRUE(cancel) << "the run set no cancel handle";
  cancel();
  auto history = historyOf(task);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_TRUE(history[0].success());
  EXPECT_EQ(*history[0].Output, "hallo\n");
}

TEST_F(ScriptRunnerTest, SecondRunOfARunningTaskIsRefusedWithoutTrace) {
  Task task;
  task.Path = writeScript("slow.ps1", "Start-Sleep -Seconds 10\n");
  std::jthread run([&] { (void)kRunner.run(task, Trigger::scheduled); });
  CancelHandle cancel = waitForCancelHandle(task);
  ASSERT_TRUE(cancel) << "the run set no cancel handle";

  EXPECT_EQ(errorText(kRunner.run(task, Trigger::manual)), "Task läuft bereits");
  EXPECT_TRUE(historyOf(task).empty());
  cancel();
  run.join();
  EXPECT_EQ(historyOf(task).size(), 1u);
}

TEST_F(ScriptRunnerTest, BackgroundChildHoldingTheOutputDelaysTheRunByAtMostTheGrace) {
  struct {
    std::string name;
    std::string timeout;
    bool success;
    std::string output;
    std::string error;
  } const cases[] = {
      {"script ends itself", "", true, "fertig\n", testing::kSucceeded},
      // Exit code 0, but the limit passes while the output is still awaited: no error, yet no
      // success either.
      {"limit passes after the exit", "1500ms", false, "fertig\n\n[Abgebrochen: Timeout]",
       testing::kSucceeded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Task task;
    task.Path = writeScript("background.ps1", backgroundChild() + "Write-Output 'fertig'\n");
    task.Timeout = c.timeout;
    auto started = std::chrono::steady_clock::now();
    auto result = kRunner.run(task, Trigger::manual);
    auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_GE(elapsed, kOutputGrace - 100ms);
    EXPECT_LT(elapsed, kOutputGrace + 2s);
    EXPECT_EQ(errorText(result), c.error);
    EXPECT_EQ(historyOf(task)[0].success(), c.success);
    EXPECT_EQ(*historyOf(task)[0].Output, c.output);
    EXPECT_FALSE(task.running());
  }
}

TEST_F(ScriptRunnerTest, TheLimitAndACancelEndTheChildrenWithTheInterpreter) {
  for (bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancel" : "limit");
    Task task;
    task.Path = writeScript("background.ps1", backgroundChild() + "Start-Sleep -Seconds 10\n");
    task.Timeout = cancel ? "" : "300ms";
    std::jthread canceller;
    if (cancel) {
      canceller = std::jthread([&] {
        CancelHandle handle = waitForCancelHandle(task);
        std::this_thread::sleep_for(300ms);  // let the interpreter start its child
        if (handle) handle();
      });
    }
    auto started = std::chrono::steady_clock::now();
    auto result = kRunner.run(task, Trigger::manual);
    auto elapsed = std::chrono::steady_clock::now() - started;
    // The child held the output; had it survived, the run would have waited the grace out.
    EXPECT_LT(elapsed, kOutputGrace - 100ms);
    EXPECT_EQ(errorText(result), "exit status 1");
    EXPECT_EQ(historyOf(task)[0].Outcome, cancel ? RunOutcome::cancelled : RunOutcome::timeout);
  }
}

TEST_F(ScriptRunnerTest, ObserversSeeEachFinishedRunOnceTheTaskIsIdle) {
  struct Seen {
    RunOutcome outcome;
    Trigger trigger;
    std::string output;
    bool running;
    std::size_t variables;
  };
  std::vector<Seen> seen;
  ScriptRunner runner(realEnv(), "");
  for (int observer = 0; observer < 2; ++observer) {
    runner.addObserver([&](const FinishedRun& run) {
      seen.push_back(Seen{run.entry.Outcome, run.entry.Trigger, *run.entry.Output,
                          run.task.running(), run.environment.size()});
    });
  }
  Task task;
  task.Path = writeScript("env.ps1", "Write-Output $env:PLANOMAT_TEST_NAME\n");
  ASSERT_TRUE(runner.run(task, Trigger::scheduled, {{"PLANOMAT_TEST_NAME", "Grüße"}}));
  task.Path = scratch_.path("missing.ps1");
  EXPECT_FALSE(runner.run(task, Trigger::manual));

  ASSERT_EQ(seen.size(), 4u) << "each of the two observers sees each run once";
  for (int observer = 0; observer < 2; ++observer) {
    const Seen& first = seen[observer];
    EXPECT_EQ(first.outcome, RunOutcome::success);
    EXPECT_EQ(first.trigger, Trigger::scheduled);
    EXPECT_EQ(first.output, "Grüße\n") << "the script sees the added variable";
    EXPECT_FALSE(first.running);
    EXPECT_EQ(first.variables, 1u);
    const Seen& second = seen[2 + observer];
    EXPECT_EQ(second.outcome, RunOutcome::missing);
    EXPECT_EQ(second.trigger, Trigger::manual);
    EXPECT_FALSE(second.running);
    EXPECT_EQ(second.variables, 0u);
  }
}

TEST_F(ScriptRunnerTest, RefusedRunIsNotReported) {
  int reports = 0;
  ScriptRunner runner(realEnv(), "");
  runner.addObserver([&](const FinishedRun&) { ++reports; });
  Task task;
  task.Path = writeScript("slow.ps1", "Start-Sleep -Seconds 10\n");
  std::jthread run([&] { (void)runner.run(task, Trigger::scheduled); });
  CancelHandle cancel = waitForCancelHandle(task);
  ASSERT_TRUE(cancel) << "the run set no cancel handle";
  EXPECT_EQ(errorText(runner.run(task, Trigger::manual)), "Task läuft bereits");
  EXPECT_EQ(reports, 0);
  cancel();
  run.join();
  EXPECT_EQ(reports, 1);
}

TEST_F(ScriptRunnerTest, LiveOutputShowsTheRunningScriptsOutputUntilItEnds) {
  Task task;
  task.Path = writeScript("live.ps1", "Write-Output 'erste Zeile'\nStart-Sleep -Seconds 10\n");
  TimePoint before = TimePoint::now();
  std::jthread run([&] { (void)kRunner.run(task, Trigger::manual); });
  std::optional<LiveOutput> live;
  ASSERT_TRUE(waitUntil([&] {
    live = task.liveOutput();
    return live && !live->output.text.empty();
  }));
  EXPECT_EQ(live->output.text, "erste Zeile\n");
  EXPECT_GE(live->started.mono, before.mono);
  task.cancelHandle()();
  run.join();
  EXPECT_FALSE(task.liveOutput());
  EXPECT_EQ(historyOf(task)[0].Time.mono, live->started.mono);
}

TEST_F(ScriptRunnerTest, PowershellPathSearchesNamesInOrderThenFallsBack) {
  const std::vector<std::string> names = platform::interpreterNames();
  ASSERT_EQ(names.size(), 2u);
  // An empty file that counts as a program here: executable where a mode bit says so.
  auto writeProgram = [&](const std::string& directory, const std::string& name) {
    std::string file = writeScript(directory + "/" + name, "");
    fs::permissions(testing::fromUtf8(file), fs::perms::owner_all);
    return platform::joinPath(scratch_.path(directory), name);
  };
  fs::create_directories(testing::fromUtf8(scratch_.path("first")));
  fs::create_directories(testing::fromUtf8(scratch_.path("second")));
  setPath(testing::pathList({scratch_.path("first"), scratch_.path("second")}));
  EXPECT_EQ(powershellPath(), platform::interpreterFallback());

  std::string secondName = writeProgram("first", names[1]);
  EXPECT_EQ(powershellPath(), secondName);

  // The first name wins over directory order, and nothing is cached between calls.
  std::string firstName = writeProgram("second", names[0]);
  EXPECT_EQ(powershellPath(), firstName);

  fs::remove(testing::fromUtf8(firstName));
  EXPECT_EQ(powershellPath(), secondName);
}

TEST(ScriptProcess, EndedDeadlineStopsTheStart) {
  struct {
    std::string name;
    bool cancel;
    Duration limit;
    std::string error;
  } const cases[] = {
      {"cancelled", true, 1h, "context canceled"},
      {"limit passed", false, -1ns, "context deadline exceeded"},
      {"cancelled after the limit passed", true, -1ns, "context deadline exceeded"},
  };
  testing::ScratchDirectory scratch("runner-test");
  std::string marker = scratch.path("never-started");
  scratch.writeText("mark.ps1", "Set-Content -Path '" + marker + "' -Value 'x'\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Deadline deadline(realEnv(), c.limit);
    if (c.cancel) deadline.cancel();
    ScriptOutput output;
    Result<> run = runBoundProcess(
        testing::kStandin,
        {"-NoProfile", "-ExecutionPolicy", "Bypass", "-File", scratch.path("mark.ps1")}, deadline,
        output);
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().message, c.error);
    EXPECT_EQ(output.snapshot().size, 0u);
    EXPECT_FALSE(fs::exists(testing::fromUtf8(marker)));
  }
  // The same script does leave its mark when it is let run.
  Deadline open(realEnv(), 1h);
  ScriptOutput output;
  ASSERT_TRUE(runBoundProcess(
      testing::kStandin,
      {"-NoProfile", "-ExecutionPolicy", "Bypass", "-File", scratch.path("mark.ps1")}, open,
      output));
  EXPECT_TRUE(fs::exists(testing::fromUtf8(marker)));
}

TEST(ScriptProcess, ExitStatusText) {
  struct {
    std::uint32_t code;
    std::string text;
  } const cases[] = {
      {1, "exit status 1"},
      {3, "exit status 3"},
      {255, "exit status 255"},
      {65535, "exit status 65535"},
      {65536, "exit status 0x10000"},
      {0xC0000005u, "exit status 0xc0000005"},
      {0xFFFFFFFFu, "exit status 0xffffffff"},
  };
  for (const auto& c : cases) EXPECT_EQ(exitStatusText(c.code), c.text) << c.code;
}

TEST(ScriptProcess, HistoryTextBoundsTheOutputAndAddsTheMarkers) {
  const std::string cut = "\n...[gekürzt]...";
  const std::string timeout = "\n[Abgebrochen: Timeout]";
  struct {
    std::string name;
    std::vector<std::string> pieces;  // as they arrive
    std::optional<DeadlineEnd> end;
    Result<> error;
    std::string expected;
  } const cases[] = {
      {"empty", {}, std::nullopt, {}, ""},
      {"exactly the limit",
       {std::string(kOutputLimit, 'a')},
       std::nullopt,
       {},
       std::string(kOutputLimit, 'a')},
      {"one byte over",
       {std::string(kOutputLimit + 1, 'a')},
       std::nullopt,
       {},
       std::string(kOutputLimit, 'a') + cut},
      {"more was dropped after the limit",
       {std::string(kOutputLimit, 'a'), "b"},
       std::nullopt,
       {},
       std::string(kOutputLimit, 'a') + cut},
      {"cut inside a character",
       {std::string(kOutputLimit - 1, 'a') + "\xC3\xA4"},
       std::nullopt,
       {},
       std::string(kOutputLimit - 1, 'a') + "\xC3" + cut},
      {"markers follow the cut in order",
       {std::string(kOutputLimit + 1, 'a')},
       DeadlineEnd::timeout,
       fail("exit status 1"),
       std::string(kOutputLimit, 'a') + cut + timeout + "\n[Fehler] exit status 1"},
      {"a cancel adds no marker of its own",
       {"x\n"},
       DeadlineEnd::cancellation,
       fail("exit status 1"),
       "x\n\n[Fehler] exit status 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptOutput output;
    for (const auto& piece : c.pieces) output.append(piece);
    std::string text = historyText(output.take(), c.end, c.error);
    EXPECT_TRUE(text == c.expected) << "size " << text.size();
    // No doubling for the markers: a full output costs what it shows.
    EXPECT_LE(text.capacity(), std::max<std::size_t>(2 * text.size(), 64));
    EXPECT_LE(text.capacity(), kOutputLimit + 4096);
  }
}

}  // namespace
}  // namespace planomat
