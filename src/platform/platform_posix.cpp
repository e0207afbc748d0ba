// The POSIX implementation of the platform layer.

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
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

#include "base/ascii.hpp"
#include "platform/path_rules.hpp"
#include "platform/platform.hpp"
#include "platform/posix_support.hpp"

namespace planomat::platform {
namespace {

using posix::failErrno;
using posix::FileDescriptor;
using posix::reason;
using posix::retryOnInterrupt;

std::string directoryOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

class PosixWritableFile final : public WritableFile {
 public:
  PosixWritableFile(FileDescriptor fd, std::string path)
      : fd_(std::move(fd)), path_(std::move(path)) {}

  Result<> write(std::string_view data) override {
    while (!data.empty()) {
      ssize_t written =
          retryOnInterrupt([&] { return ::write(fd_.get(), data.data(), data.size()); });
      if (written < 0) return failErrno("write", path_);
      data.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
  }

  Result<> sync() override {
    if (retryOnInterrupt([&] { return ::fsync(fd_.get()); }) != 0) {
      return failErrno("sync", path_);
    }
    return {};
  }

  Result<> close() override {
    if (fd_.close() != 0) return failErrno("close", path_);
    return {};
  }

 private:
  FileDescriptor fd_;
  std::string path_;
};

class PosixFileSystem final : public FileSystem {
 public:
  Result<std::string> readFile(const std::string& path) override {
    // Non-blocking, so that a FIFO or a device in the file's place cannot stall the open.
    FileDescriptor fd(retryOnInterrupt(
        [&] { return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC); }));
    if (!fd) return failErrno(ErrorKind::notFound, "open", path);
    if (auto regular = requireRegularFile(fd, path); !regular)
      return std::unexpected(regular.error());
    std::string content;
    char buffer[16384];
    for (;;) {
      ssize_t got = retryOnInterrupt([&] { return ::read(fd.get(), buffer, sizeof buffer); });
      if (got < 0) return failErrno("read", path);
      if (got == 0) return content;
      // A file that grows while it is read, as some of /proc do, stops at the bound as well.
      if (content.size() + static_cast<std::size_t>(got) > kMaxReadFileSize) {
        return fail(ErrorKind::faulty, "read " + path + ": larger than " +
                                           std::to_string(kMaxReadFileSize >> 20) + " MiB");
      }
      content.append(buffer, static_cast<std::size_t>(got));
    }
  }

  Result<std::unique_ptr<WritableFile>> createTruncated(const std::string& path) override {
    // Whatever stands at the path (a link, a FIFO, a file left by a failed save) goes first, and
    // the new file is created exclusively without following a link: the text never goes
    // through a link to another file or into a FIFO, and nothing put there meanwhile is used.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return failErrno("remove", path);
    FileDescriptor fd(retryOnInterrupt([&] {
      return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    }));
    if (!fd) return failErrno("open", path);
    // The umask may have taken the owner's rights away; the next start must read the file.
    if (::fchmod(fd.get(), 0600) != 0) return failErrno("chmod", path);
    return std::make_unique<PosixWritableFile>(std::move(fd), path);
  }

  Result<> replaceFile(const std::string& from, const std::string& to) override {
    // The directory is opened for its flush before the rename, so that everything that can
    // fail has failed before `to` changes.
    std::string directory = directoryOf(to);
    FileDescriptor fd(retryOnInterrupt(
        [&] { return ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    if (!fd) return failErrno("open", directory);
    if (::rename(from.c_str(), to.c_str()) != 0) {
      int error = errno;
      return fail(ErrorKind::inputOutput, "rename " + from + " " + to + ": " + reason(error));
    }
    // The rename lives in the directory; flush it too so that the save survives power loss. The
    // file is replaced by now, so the save has succeeded whatever the flush reports.
    [[maybe_unused]] int flushed = retryOnInterrupt([&] { return ::fsync(fd.get()); });
    return {};
  }

 private:
  // Only a regular file is read: a directory, a FIFO or a device (a link to /dev/zero) would
  // fail, block or never end.
  static Result<> requireRegularFile(const FileDescriptor& fd, const std::string& path) {
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) return failErrno("stat", path);
    if (S_ISDIR(status.st_mode)) {
      return fail(ErrorKind::faulty, "read " + path + ": " + reason(EISDIR));
    }
    if (!S_ISREG(status.st_mode)) {
      return fail(ErrorKind::faulty, "read " + path + ": not a regular file");
    }
    return {};
  }
};

// The stop-notification queue: a pipe written by the signal handler. One byte is read per
// notification; a full pipe drops further ones.
int stopPipe[2] = {-1, -1};

// The same for reload notifications (SIGHUP).
int reloadPipe[2] = {-1, -1};

extern "C" void onReloadSignal(int) {
  int saved = errno;
  char byte = 1;
  [[maybe_unused]] ssize_t ignored = ::write(reloadPipe[1], &byte, 1);
  errno = saved;
}

// Waits for one byte of the pipe.
void waitForByte(int readEnd) {
  for (;;) {
    pollfd readable{.fd = readEnd, .events = POLLIN, .revents = 0};
    if (::poll(&readable, 1, -1) < 0) continue;
    char byte;
    if (::read(readEnd, &byte, 1) == 1) return;
  }
}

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

namespace {

class PosixReadableFile final : public ReadableFile {
 public:
  PosixReadableFile(FileDescriptor fd, std::string path)
      : fd_(std::move(fd)), path_(std::move(path)) {}

  Result<std::size_t> read(std::span<char> buffer) override {
    ssize_t got = retryOnInterrupt([&] { return ::read(fd_.get(), buffer.data(), buffer.size()); });
    if (got < 0) return failErrno("read", path_);
    return static_cast<std::size_t>(got);
  }

 private:
  FileDescriptor fd_;
  std::string path_;
};

class PosixHistoryFileSystem final : public HistoryFileSystem {
 public:
  Result<> createDirectories(const std::string& path) override {
    // Each missing folder on the way, from the top down; one made by someone else meanwhile
    // is as good as our own.
    for (std::size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
      std::string prefix = path.substr(0, end);
      if (!prefix.empty() && ::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
        return failErrno("mkdir", prefix);
      }
      if (end == std::string::npos) break;
    }
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return failErrno("mkdir", path);
    if (!S_ISDIR(status.st_mode)) return fail("mkdir " + path + ": " + reason(ENOTDIR));
    return {};
  }

  Result<std::unique_ptr<WritableFile>> openForAppend(const std::string& path) override {
    // A link at the file's place is not followed, a FIFO cannot stall the open, and whatever is
    // no regular file is refused: runs are never written outside the folder or into a device.
    FileDescriptor fd(retryOnInterrupt([&] {
      return ::open(path.c_str(),
                    O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                    0600);
    }));
    if (!fd) return failOpen(path);
    if (auto regular = requireRegular(fd, path); !regular) return std::unexpected(regular.error());
    return std::make_unique<PosixWritableFile>(std::move(fd), path);
  }

  Result<std::unique_ptr<ReadableFile>> openForReading(const std::string& path) override {
    // Non-blocking and not through a link, as the append.
    FileDescriptor fd(retryOnInterrupt([&] {
      return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    }));
    if (!fd) {
      if (errno == ENOENT) return nullptr;
      return failOpen(path);
    }
    if (auto regular = requireRegular(fd, path); !regular) return std::unexpected(regular.error());
    return std::make_unique<PosixReadableFile>(std::move(fd), path);
  }

 private:
  static std::unexpected<Error> failOpen(const std::string& path) {
    if (errno == ELOOP) return fail("open " + path + ": a link, which is not followed");
    return failErrno("open", path);
  }

  static Result<> requireRegular(const FileDescriptor& fd, const std::string& path) {
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) return failErrno("stat", path);
    if (!S_ISREG(status.st_mode)) return fail("open " + path + ": not a regular file");
    return {};
  }
};

}  // namespace

HistoryFileSystem& realHistoryFileSystem() {
  static PosixHistoryFileSystem fileSystem;
  return fileSystem;
}

std::size_t fileNameStart(std::string_view path) { return posixFileNameStart(path); }

std::string joinPath(std::string_view directory, std::string_view name) {
  return joinPosixPath(directory, name);
}

Result<TemporaryFile> createTemporaryFile() {
  std::error_code ignored;
  std::filesystem::path folder = std::filesystem::temp_directory_path(ignored);
  if (folder.empty()) folder = "/tmp";
  std::string path = (folder / "planomat-XXXXXX").string();
  // mkstemp creates the file exclusively, with permission 0600.
  FileDescriptor fd(::mkostemp(path.data(), O_CLOEXEC));
  if (!fd) return failErrno("open", path);
  return TemporaryFile{path, std::make_unique<PosixWritableFile>(std::move(fd), path)};
}

Result<> removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return failErrno("remove", path);
  return {};
}

Result<> HistoryFileSystem::removeIfPresent(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return failErrno("remove", path);
  return {};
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

void waitForStopNotification() { waitForByte(stopPipe[0]); }

void registerReloadNotifications() {
  if (reloadPipe[0] >= 0) return;
  if (::pipe2(reloadPipe, O_CLOEXEC | O_NONBLOCK) != 0) std::abort();
  struct sigaction action {};
  action.sa_handler = onReloadSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGHUP, &action, nullptr);
}

void waitForReloadNotification() {
  waitForByte(reloadPipe[0]);
  // Those that came meanwhile are answered by the same reload.
  char drained[64];
  while (::read(reloadPipe[0], drained, sizeof drained) > 0) {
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
  bool named =
      !abbreviation.empty() && std::isalpha(static_cast<unsigned char>(abbreviation.front())) != 0;
  if (named) local.zoneAbbreviation = abbreviation;
  return local;
}

// POSIX consoles have no code page of their own: scripts write in the locale's encoding,
// which on every system the service supports is UTF-8.
bool hasOemCodePage() { return false; }

std::optional<std::string> oemTextToUtf8(std::string_view) { return std::nullopt; }

std::vector<std::string> interpreterNames() { return {"pwsh", "powershell"}; }

std::string interpreterFallback() { return "/usr/bin/pwsh"; }

std::string interpreterInstallHint() {
  return "PowerShell installieren: https://learn.microsoft.com/powershell/scripting/install/"
         "install-debian";
}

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

bool isAbsolutePath(std::string_view path) { return isPosixAbsolute(path); }

Result<std::string> absolutePath(std::string_view path) {
  if (isPosixAbsolute(path)) return std::string(path);
  std::string directory(4096, '\0');
  while (::getcwd(directory.data(), directory.size()) == nullptr) {
    if (errno != ERANGE) return failErrno("getcwd", std::string(path));
    directory.resize(2 * directory.size());
  }
  directory.resize(std::strlen(directory.c_str()));
  return joinPosixPath(directory, path);
}

Result<> fileExists(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return failErrno("stat", path);
  return {};
}

bool listenerReusesAddress() { return true; }

void returnLargeFreedBlocksToTheSystem() {
  // glibc maps large blocks on their own, but raises that bound to the size of each such block
  // freed, after which blocks of that size come from the heap and stay there when freed. A
  // fixed bound stops that; it lies above the blocks that every request uses, which would cost
  // a mapping each below it.
  (void)::mallopt(M_MMAP_THRESHOLD, 512 * 1024);
  // Fixing that bound would also fix the heap's trim bound at its small start value, and every
  // request would then hand pages back and fault them in again.
  (void)::mallopt(M_TRIM_THRESHOLD, 16 * 1024 * 1024);
}

}  // namespace planomat::platform
