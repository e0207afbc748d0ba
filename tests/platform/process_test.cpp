#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/platform.hpp"
#include "support/child_output.hpp"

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
