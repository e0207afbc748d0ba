#include "platform/standard_streams.hpp"

#include <spawn.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace planomat::platform {
namespace {

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t written = ::write(fd, data.data(), data.size());
    // A signal that came before any byte was written is no failure: the same bytes are tried
    // again.
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// Reads bytes up to a line feed; a carriage return before it is dropped.
std::optional<std::string> readLine(int fd) {
  std::string line;
  char c = 0;
  while (true) {
    ssize_t got = ::read(fd, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return line.empty() ? std::nullopt : std::optional(line);
    if (c == '\n') break;
    line += c;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

std::optional<std::string> readSecretLine() {
  termios saved{};
  bool terminal = ::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &saved) == 0;
  if (terminal) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    (void)::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  std::optional<std::string> line = readLine(STDIN_FILENO);
  if (terminal) {
    (void)::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    writeAll(STDERR_FILENO, "\n");
  }
  return line;
}

std::vector<std::string> programArguments(int argc, char** argv) {
  // With argc 0 both ends are argv, so the result is empty.
  return std::vector<std::string>(argv + std::min(argc, 1), argv + argc);
}

bool writeStandardOutput(std::string_view data) { return writeAll(STDOUT_FILENO, data); }

bool writeStandardError(std::string_view data) { return writeAll(STDERR_FILENO, data); }

std::optional<std::string> environmentValue(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

bool startSharingStreams(const std::string& program, const std::vector<std::string>& arguments) {
  // The pointers lead into the caller's strings, which outlive the call; a null pointer must end
  // the list.
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  return ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) == 0;
}

}  // namespace planomat::platform
