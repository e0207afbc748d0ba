#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <signal.h>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "platform/platform.hpp"
#include "support/child_output.hpp"
#include "support/wait.hpp"

namespace planomat::platform {
namespace {

using namespace std::chrono_literals;

struct Finished {
  std::string output;
  Result<std::uint32_t> exitCode;
};

using planomat::testing::readAll;

Finished runShell(const std::string& command) {
  auto process = startProcess("/bin/sh", {"-c", command});
  if (!process) return {"", std::unexpected(process.error())};
  std::string output = readAll(**process);
  return {output, (*process)->wait()};
}

TEST(Process, ExitCodesAndMergedOutput) {
  struct {
    std::string command;
    std::string output;
    std::uint32_t exitCode;
  } const cases[] = {
      {"echo out; echo err >&2; echo out2", "out\nerr\nout2\n", 0},
      {"exit 7", "", 7},
      {"cat; echo read-nothing", "read-nothing\n", 0},  // standard input is the null device
      {"kill -TERM $$", "", 128 + 15},                  // a signal we did not send
  };
  for (const auto& c : cases) {
    auto finished = runShell(c.command);
    EXPECT_EQ(finished.output, c.output) << c.command;
    ASSERT_TRUE(finished.exitCode) << c.command;
    EXPECT_EQ(*finished.exitCode, c.exitCode) << c.command;
  }
}

TEST(Process, ArgumentsArriveUnsplit) {
  auto process = startProcess("/bin/sh", {"-c", "printf '[%s]' \"$@\"", "sh", "a b", "", "\"q\""});
  ASSERT_TRUE(process);
  EXPECT_EQ(readAll(**process), "[a b][][\"q\"]");
  EXPECT_EQ((*process)->wait(), 0u);
}

TEST(Process, StartFailureNamesTheExecutable) {
  auto missing = startProcess("/nonexistent/pwsh", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "start /nonexistent/pwsh: no such file or directory");
  char plainFile[] = "/tmp/process-test-XXXXXX";
  int fd = ::mkstemp(plainFile);  // mode 0600: not executable
  ASSERT_GE(fd, 0);
  ::close(fd);
  auto notExecutable = startProcess(plainFile, {});
  ::unlink(plainFile);
  ASSERT_FALSE(notExecutable);
  EXPECT_EQ(notExecutable.error().message,
            "start " + std::string(plainFile) + ": permission denied");
}

TEST(Process, KillReportsExitCodeOneAndIsHarmlessAfterTheExit) {
  auto process = startProcess("/bin/sleep", {"10"});
  ASSERT_TRUE(process);
  std::jthread killer([&] {
    std::this_thread::sleep_for(50ms);
    (*process)->kill();
    (*process)->kill();
  });
  EXPECT_EQ((*process)->wait(), 1u);
  killer.join();
  (*process)->kill();  // collected: must not reach whatever now has that id
}

// Gone, or a zombie that no one has collected yet: either way it runs no more.
bool hasEnded(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  auto state = text.rfind(") ");
  return text.empty() || (state != std::string::npos && text.substr(state + 2, 1) == "Z");
}

TEST(Process, KillEndsTheWholeGroupAndAnExitNone) {
  for (bool kill : {true, false}) {
    SCOPED_TRACE(kill ? "kill" : "exit");
    // The grandchild's id comes first; the shell then waits for it or leaves it behind.
    auto process = startProcess(
        "/bin/sh", {"-c", kill ? "sleep 30 & echo $!; wait" : "sleep 30 >/dev/null & echo $!"});
    ASSERT_TRUE(process);
    char buffer[32];
    auto chunk = (*process)->readOutput(buffer, 5s);
    ASSERT_TRUE(chunk);
    pid_t grandchild = std::stoi(std::string(buffer, chunk->size));
    if (kill) (*process)->kill();
    EXPECT_EQ((*process)->wait(), kill ? 1u : 0u);
    if (kill) {
      EXPECT_TRUE(planomat::testing::waitUntil([&] { return hasEnded(grandchild); }))
          << "the grandchild outlived the kill";
    } else {
      EXPECT_FALSE(hasEnded(grandchild)) << "an ordinary exit ended the grandchild";
      ::kill(grandchild, SIGKILL);
    }
  }
}

TEST(Process, WaitForEventsSeesOutputExitAndAWakeUp) {
  auto wakeUp = createWakeUp();
  ASSERT_TRUE(wakeUp);
  auto process = startProcess("/bin/sh", {"-c", "echo eins; sleep 0.2"});
  ASSERT_TRUE(process);
  char buffer[64];
  auto forever = std::chrono::steady_clock::time_point::max();
  std::string output;
  bool exited = false, ended = false;
  while (!exited || !ended) {
    auto events = (*process)->waitForEvents(buffer, nullptr, forever);
    ASSERT_TRUE(events);
    output.append(buffer, events->output);
    exited = events->exited;
    ended = events->outputEnded;
    EXPECT_FALSE(events->woken);
  }
  EXPECT_EQ(output, "eins\n");
  // Both seen: nothing is left to wait for, not even the time limit.
  auto events = (*process)->waitForEvents(buffer, nullptr, forever);
  ASSERT_TRUE(events);
  EXPECT_TRUE(events->exited && events->outputEnded);
  EXPECT_EQ((*process)->wait(), 0u);

  auto sleeper = startProcess("/bin/sleep", {"10"});
  ASSERT_TRUE(sleeper);
  auto started = std::chrono::steady_clock::now();
  events = (*sleeper)->waitForEvents(buffer, wakeUp->get(), started + 50ms);
  ASSERT_TRUE(events);
  EXPECT_FALSE(events->woken || events->exited || events->output > 0) << "a timeout finds nothing";
  EXPECT_GE(std::chrono::steady_clock::now() - started, 50ms);
  std::jthread signaller([&] { (*wakeUp)->signal(); });
  events = (*sleeper)->waitForEvents(buffer, wakeUp->get(), forever);
  ASSERT_TRUE(events);
  EXPECT_TRUE(events->woken);
  (*sleeper)->kill();
  EXPECT_EQ((*sleeper)->wait(), 1u);
}

TEST(Process, OwnDescriptorsAreNotInherited) {
  int leaky[2];
  ASSERT_EQ(::pipe(leaky), 0);  // deliberately without close-on-exec
  auto finished = runShell("test -e /proc/self/fd/" + std::to_string(leaky[1]) +
                           " && echo inherited; echo checked");
  ::close(leaky[0]);
  ::close(leaky[1]);
  EXPECT_EQ(finished.output, "checked\n");
}

TEST(Process, ReadWaitIsBounded) {
  auto process = startProcess("/bin/sleep", {"10"});
  ASSERT_TRUE(process);
  char buffer[16];
  auto started = std::chrono::steady_clock::now();
  auto chunk = (*process)->readOutput(buffer, 50ms);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->size, 0u);
  EXPECT_FALSE(chunk->ended);
  (*process)->closeOutput();
  chunk = (*process)->readOutput(buffer, 50ms);
  ASSERT_TRUE(chunk);
  EXPECT_TRUE(chunk->ended);
  (*process)->kill();
  EXPECT_EQ((*process)->wait(), 1u);
}

}  // namespace
}  // namespace planomat::platform
