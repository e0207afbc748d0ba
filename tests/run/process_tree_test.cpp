// The time limit and a cancel end every process a script started; an ordinary exit ends none.
// Written with the stand-in interpreter and the platform layer only, so it runs on Windows too.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "core/script_output.hpp"
#include "run/deadline.hpp"
#include "run/script_process.hpp"
#include "support/scratch_directory.hpp"
#include "support/wait.hpp"

namespace planomat {
namespace {

using namespace std::chrono_literals;
using testing::waitUntil;

const std::string kStandin = PLANOMAT_STANDIN_DIR "/pwsh" PLANOMAT_EXECUTABLE_SUFFIX;
const std::vector<std::string> kScriptArguments = {"-NoProfile", "-ExecutionPolicy", "Bypass",
                                                   "-File"};

// A script that starts a helper, which notes its start, sleeps and then notes its end, so a
// helper that was never started cannot pass for one that was killed.
class ProcessTree : public ::testing::Test {
 protected:
  std::string script(const std::string& afterStart) {
    std::string helper = scratch_.path("helper.ps1");
    scratch_.writeText("helper.ps1", "Set-Content -Path '" + started() +
                                         "' -Value 'x'\nStart-Sleep -Seconds 2\n"
                                         "Set-Content -Path '" +
                                         finished() + "' -Value 'x'\n");
    scratch_.writeText("run.ps1",
                       "Start-Process -NoNewWindow -FilePath '" + kStandin +
                           "' -ArgumentList '-NoProfile','-ExecutionPolicy','Bypass','-File','" +
                           helper + "'\n" + afterStart);
    return scratch_.path("run.ps1");
  }

  Result<> run(const std::string& path, Deadline& deadline) {
    std::vector<std::string> arguments = kScriptArguments;
    arguments.push_back(path);
    return runBoundProcess(kStandin, arguments, deadline, output_);
  }

  bool helperStarted() const { return std::filesystem::exists(testing::fromUtf8(started())); }
  bool helperFinished() const { return std::filesystem::exists(testing::fromUtf8(finished())); }

  std::string started() const { return scratch_.path("helper-started"); }
  std::string finished() const { return scratch_.path("helper-finished"); }

  // Long enough for a surviving helper to have written its end.
  static void waitPastTheHelpersEnd() { std::this_thread::sleep_for(3s); }

  testing::ScratchDirectory scratch_{"process-tree"};
  ScriptOutput output_;
};

TEST_F(ProcessTree, TheTimeLimitEndsTheHelperWithTheInterpreter) {
  std::string path = script("Start-Sleep -Seconds 30\n");
  Deadline deadline(realEnv(), 1s);
  Result<> result = run(path, deadline);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "exit status 1");
  EXPECT_EQ(deadline.end(), DeadlineEnd::timeout);
  ASSERT_TRUE(waitUntil([&] { return helperStarted(); }, 1s)) << "the helper never ran";
  waitPastTheHelpersEnd();
  EXPECT_FALSE(helperFinished()) << "the helper outlived the time limit";
}

TEST_F(ProcessTree, ACancelEndsTheHelperWithTheInterpreter) {
  std::string path = script("Start-Sleep -Seconds 30\n");
  Deadline deadline(realEnv(), 1h);
  std::jthread canceller([&] {
    waitUntil([&] { return helperStarted(); }, 10s);
    deadline.cancel();
  });
  Result<> result = run(path, deadline);
  canceller.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "exit status 1");
  EXPECT_EQ(deadline.end(), DeadlineEnd::cancellation);
  ASSERT_TRUE(helperStarted()) << "the helper never ran";
  waitPastTheHelpersEnd();
  EXPECT_FALSE(helperFinished()) << "the helper outlived the cancel";
}

TEST_F(ProcessTree, AfterAnOrdinaryExitTheHelperLivesOnAndFinishes) {
  std::string path = script("Write-Output 'fertig'\n");
  Deadline deadline(realEnv(), 1h);
  EXPECT_TRUE(run(path, deadline));
  EXPECT_EQ(output_.snapshot().text, "fertig\n");
  EXPECT_TRUE(waitUntil([&] { return helperFinished(); }, 10s))
      << "the helper was ended with the interpreter";
}

}  // namespace
}  // namespace planomat
