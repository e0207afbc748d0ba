// A child's output, exit, wake-up and kill seen the same way on every platform, with the
// PowerShell stand-in as the child; the POSIX-only rules are in process_posix_test.cpp.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "platform/platform.hpp"
#include "support/scratch_directory.hpp"

namespace planomat::platform {
namespace {

using namespace std::chrono_literals;

class Process : public ::testing::Test {
 protected:
  Result<std::unique_ptr<ChildProcess>> run(const std::string& source) {
    // A new name for each run, so a second child in the same test does not overwrite the script of
    // the first.
    std::string name = "script-" + std::to_string(++scripts_) + ".ps1";
    scratch_.writeText(name, source);
    return startProcess(kStandin,
                        {"-NoProfile", "-ExecutionPolicy", "Bypass", "-File", scratch_.path(name)});
  }

  const std::string kStandin = PLANOMAT_STANDIN_DIR "/pwsh" PLANOMAT_EXECUTABLE_SUFFIX;
  planomat::testing::ScratchDirectory scratch_{"process-test"};
  int scripts_ = 0;
};

TEST_F(Process, KillReportsExitCodeOneAndIsHarmlessAfterTheExit) {
  auto process = run("Start-Sleep -Seconds 10\n");
  ASSERT_TRUE(process) << process.error().message;
  // Kills from another thread while wait() blocks in this one; the 50 ms give the wait time to
  // begin. The second call may meet a child that is ending or already collected.
  std::jthread killer([&] {
    std::this_thread::sleep_for(50ms);
    (*process)->kill();
    (*process)->kill();
  });
  EXPECT_EQ((*process)->wait(), 1u);
  // Joined here so that the kill below surely comes last, after the child was collected.
  killer.join();
  (*process)->kill();  // collected: must not reach whatever now has that id
}

TEST_F(Process, WaitForEventsSeesOutputExitAndAWakeUp) {
  auto wakeUp = createWakeUp();
  ASSERT_TRUE(wakeUp);
  auto process = run("Write-Output 'eins'\nStart-Sleep -Milliseconds 200\n");
  ASSERT_TRUE(process) << process.error().message;
  char buffer[64];
  // The largest time point stands for "no limit", so waitForEvents must cope with it without
  // overflowing.
  auto forever = std::chrono::steady_clock::time_point::max();
  std::string output;
  bool exited = false, ended = false;
  // The exit and the end of the output may show up in different calls and in either order. The
  // flags are overwritten and not accumulated, so the loop ends only if an event once seen is
  // reported again by later calls.
  while (!exited || !ended) {
    auto events = (*process)->waitForEvents(buffer, nullptr, forever);
    ASSERT_TRUE(events);
    output.append(buffer, events->output);
    exited = events->exited;
    ended = events->outputEnded;
    // No wake-up was passed in, so none may be reported.
    EXPECT_FALSE(events->woken);
  }
  EXPECT_EQ(output, "eins\n");
  // Both seen: nothing is left to wait for, not even the time limit.
  auto events = (*process)->waitForEvents(buffer, nullptr, forever);
  ASSERT_TRUE(events);
  EXPECT_TRUE(events->exited && events->outputEnded);
  EXPECT_EQ((*process)->wait(), 0u);

  auto sleeper = run("Start-Sleep -Seconds 10\n");
  ASSERT_TRUE(sleeper) << sleeper.error().message;
  auto started = std::chrono::steady_clock::now();
  // The limit is a point in time, not a duration.
  events = (*sleeper)->waitForEvents(buffer, wakeUp->get(), started + 50ms);
  ASSERT_TRUE(events);
  EXPECT_FALSE(events->woken || events->exited || events->output > 0) << "a timeout finds nothing";
  EXPECT_GE(std::chrono::steady_clock::now() - started, 50ms);
  // The signal may come before or after the wait below begins. It has to count in both cases,
  // because that wait has no limit and the child sleeps on.
  std::jthread signaller([&] { (*wakeUp)->signal(); });
  events = (*sleeper)->waitForEvents(buffer, wakeUp->get(), forever);
  ASSERT_TRUE(events);
  EXPECT_TRUE(events->woken);
  (*sleeper)->kill();
  EXPECT_EQ((*sleeper)->wait(), 1u);
}

TEST_F(Process, ReadWaitIsBounded) {
  auto process = run("Start-Sleep -Seconds 10\n");
  ASSERT_TRUE(process) << process.error().message;
  char buffer[16];
  auto started = std::chrono::steady_clock::now();
  auto chunk = (*process)->readOutput(buffer, 50ms);
  // A generous bound for slow machines, yet below the child's 10 seconds, so it shows that the
  // read did not wait for the exit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->size, 0u);
  EXPECT_FALSE(chunk->ended);
  (*process)->closeOutput();
  // After closeOutput a read reports the end at once, although the child is still running.
  chunk = (*process)->readOutput(buffer, 50ms);
  ASSERT_TRUE(chunk);
  EXPECT_TRUE(chunk->ended);
  (*process)->kill();
  EXPECT_EQ((*process)->wait(), 1u);
}

}  // namespace
}  // namespace planomat::platform
