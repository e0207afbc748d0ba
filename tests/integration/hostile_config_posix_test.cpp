// The built program with a tasks.json that is no regular file: a FIFO, or a link to a device
// that never ends. Each start ends at once with one line and exit status 1.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "support/scratch_directory.hpp"

namespace {

namespace fs = std::filesystem;

struct Outcome {
  int status = -1;
  std::string errors;
};

// Runs the program in `directory` with its standard error captured; `timeout` ends a start that
// hangs (status 124) instead of the test.
Outcome runIn(const std::string& directory) {
  std::string command =
      "cd '" + directory + "' && timeout 10 '" PLANOMAT_BINARY "' </dev/null 2>&1 >/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  Outcome outcome;
  char buffer[4096];
  for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
    outcome.errors.append(buffer, got);
  }
  int status = ::pclose(pipe);
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return outcome;
}

// The message of one log line, its date and time removed.
std::string message(const std::string& line) {
  constexpr std::size_t kStamp = std::string_view("2026/12/21 09:30:00 ").size();
  return line.size() > kStamp ? line.substr(kStamp) : line;
}

TEST(HostileConfiguration, NoRegularFileEndsTheStartWithOneLine) {
  struct Case {
    const char* name;
    void (*make)(const fs::path& config);
  };
  const Case cases[] = {
      {"fifo", [](const fs::path& config) { ASSERT_EQ(::mkfifo(config.c_str(), 0600), 0); }},
      {"link to /dev/zero",
       [](const fs::path& config) { fs::create_symlink("/dev/zero", config); }},
      {"link to /dev/urandom",
       [](const fs::path& config) { fs::create_symlink("/dev/urandom", config); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    planomat::testing::ScratchDirectory scratch("planomat-hostile");
    c.make(scratch.directory() / "tasks.json");
    Outcome outcome = runIn(scratch.path());
    EXPECT_EQ(outcome.status, 1);
    ASSERT_TRUE(outcome.errors.ends_with('\n')) << outcome.errors;
    EXPECT_EQ(outcome.errors.find('\n'), outcome.errors.size() - 1) << outcome.errors;
    EXPECT_EQ(message(outcome.errors),
              "tasks.json fehlerhaft: read tasks.json: not a regular file\n");
  }
}

}  // namespace
