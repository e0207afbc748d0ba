/*
 * Hands arguments, stream writes, environment values and program starts to the POSIX calls, with
 * text passed on as the bytes it is. Both stream writers share one loop that goes on after a short
 * write.
 */
#include "platform/standard_streams.hpp"

#include <spawn.h>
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

}  // namespace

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
