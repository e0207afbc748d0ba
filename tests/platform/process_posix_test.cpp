// Children started through the shell: exit statuses from signals, the process group, descriptors
// and file modes, which only POSIX has.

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

TEST(Process, OwnDescriptorsAreNotInherited) {
  int leaky[2];
  ASSERT_EQ(::pipe(leaky), 0);  // deliberately without close-on-exec
  auto finished = runShell("test -e /proc/self/fd/" + std::to_string(leaky[1]) +
                           " && echo inherited; echo checked");
  ::close(leaky[0]);
  ::close(leaky[1]);
  EXPECT_EQ(finished.output, "checked\n");
}

}  // namespace
}  // namespace planomat::platform
