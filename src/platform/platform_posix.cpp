// The POSIX implementation of the platform layer.

#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "platform/path_rules.hpp"
#include "platform/platform.hpp"

namespace planomat::platform {
namespace {

// "no such file or directory": the system's reason in the lower case of the error texts.
std::string reason(int error) {
  std::string text = std::strerror(error);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::unexpected<Error> failErrno(std::string_view operation, std::string_view path) {
  int error = errno;
  return fail(std::string(operation) + " " + std::string(path) + ": " + reason(error));
}

template <typename Call>
auto retryOnInterrupt(Call call) {
  decltype(call()) result;
  do {
    result = call();
  } while (result == -1 && errno == EINTR);
  return result;
}

std::string directoryOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

class PosixWritableFile final : public WritableFile {
 public:
  PosixWritableFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixWritableFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  Result<> write(std::string_view data) override {
    while (!data.empty()) {
      ssize_t written = retryOnInterrupt([&] { return ::write(fd_, data.data(), data.size()); });
      if (written < 0) return failErrno("write", path_);
      data.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
  }

  Result<> sync() override {
    if (retryOnInterrupt([&] { return ::fsync(fd_); }) != 0) return failErrno("sync", path_);
    return {};
  }

  Result<> close() override {
    int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return failErrno("close", path_);
    return {};
  }

 private:
  int fd_;
  std::string path_;
};

class PosixFileSystem final : public FileSystem {
 public:
  Result<std::string> readFile(const std::string& path) override {
    int fd = retryOnInterrupt([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); });
    if (fd < 0) return failErrno("open", path);
    std::string content;
    char buffer[16384];
    for (;;) {
      ssize_t got = retryOnInterrupt([&] { return ::read(fd, buffer, sizeof buffer); });
      if (got < 0) {
        auto error = failErrno("read", path);
        ::close(fd);
        return error;
      }
      if (got == 0) break;
      content.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return content;
  }

  Result<std::unique_ptr<WritableFile>> createTruncated(const std::string& path) override {
    int fd = retryOnInterrupt(
        [&] { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600); });
    if (fd < 0) return failErrno("open", path);
    return std::make_unique<PosixWritableFile>(fd, path);
  }

  Result<> replaceFile(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) {
      int error = errno;
      return fail("rename " + from + " " + to + ": " + reason(error));
    }
    // The rename lives in the directory; flush it too so a completed save survives power loss.
    std::string directory = directoryOf(to);
    int fd = retryOnInterrupt(
        [&] { return ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (fd < 0) return failErrno("open", directory);
    int synced = retryOnInterrupt([&] { return ::fsync(fd); });
    int error = errno;
    ::close(fd);
    if (synced != 0) return fail("sync " + directory + ": " + reason(error));
    return {};
  }
};

// The stop-notification queue: a pipe written by the signal handler. One byte is read per
// notification; a full pipe drops further ones.
int stopPipe[2] = {-1, -1};

extern "C" void onStopSignal(int) {
  int saved = errno;
  char byte = 1;
  [[maybe_unused]] ssize_t ignored = ::write(stopPipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

FileSystem& realFileSystem() {
  static PosixFileSystem fileSystem;
  return fileSystem;
}

Result<> cryptoRandom(std::span<unsigned char> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    ssize_t got = ::getrandom(out.data() + filled, out.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      return fail("getrandom: " + reason(error));
    }
    if (got == 0) return fail("getrandom: short read");
    filled += static_cast<std::size_t>(got);
  }
  return {};
}

void registerStopNotifications() {
  if (stopPipe[0] >= 0) return;
  if (::pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) std::abort();
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

void waitForStopNotification() {
  for (;;) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(stopPipe[0], &readable);
    if (::select(stopPipe[0] + 1, &readable, nullptr, nullptr, nullptr) < 0) continue;
    char byte;
    if (::read(stopPipe[0], &byte, 1) == 1) return;
  }
}

LocalTime toLocalTime(std::chrono::system_clock::time_point wall) {
  using namespace std::chrono;
  auto sinceEpoch = wall.time_since_epoch();
  auto seconds = floor<std::chrono::seconds>(sinceEpoch);
  std::time_t whole = static_cast<std::time_t>(seconds.count());
  std::tm fields{};
  ::localtime_r(&whole, &fields);
  LocalTime local;
  local.year = fields.tm_year + 1900;
  local.month = fields.tm_mon + 1;
  local.day = fields.tm_mday;
  local.hour = fields.tm_hour;
  local.minute = fields.tm_min;
  local.second = fields.tm_sec;
  local.nanosecond = static_cast<long>(duration_cast<nanoseconds>(sinceEpoch - seconds).count());
  local.utcOffsetSeconds = static_cast<int>(fields.tm_gmtoff);
  // POSIX zones without a name report a numeric abbreviation such as "+03"; treat it as none.
  std::string abbreviation = fields.tm_zone ? fields.tm_zone : "";
  bool named = !abbreviation.empty() &&
               std::isalpha(static_cast<unsigned char>(abbreviation.front())) != 0;
  if (named) local.zoneAbbreviation = abbreviation;
  return local;
}

std::vector<std::string> interpreterNames() { return {"pwsh", "powershell"}; }

std::string interpreterFallback() { return "/usr/bin/pwsh"; }

std::optional<std::string> findExecutable(std::string_view name) {
  const char* pathVariable = std::getenv("PATH");
  if (pathVariable == nullptr) return std::nullopt;
  std::string_view entries = pathVariable;
  while (true) {
    auto colon = entries.find(':');
    std::string_view entry = entries.substr(0, colon);
    // An empty or relative entry stands for the working directory, which does not count.
    if (!entry.empty() && entry.front() == '/') {
      std::string candidate = std::string(entry) + "/" + std::string(name);
      struct stat status {};
      if (::stat(candidate.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
          ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) break;
    entries.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

std::string resolveScriptPath(std::string_view scriptsDir, std::string_view path) {
  if (scriptsDir.empty() || isPosixAbsolute(path)) return std::string(path);
  return joinPosixPath(scriptsDir, path);
}

Result<> fileExists(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return failErrno("stat", path);
  return {};
}

// ---- Processes ------------------------------------------------------------------------------
// PROCESS-IMPL: defined with script execution.

}  // namespace planomat::platform
