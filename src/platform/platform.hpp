#pragma once

// Everything that differs between operating systems. One implementation per platform:
// platform_posix.cpp and platform_windows.cpp; nothing else in the program looks at the OS.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "platform/process.hpp"

namespace planomat::platform {

// ---- Files -------------------------------------------------------------------------------

class WritableFile {
 public:
  virtual ~WritableFile() = default;
  virtual Result<> write(std::string_view data) = 0;
  // Makes the written content durable on the storage device.
  virtual Result<> sync() = 0;
  virtual Result<> close() = 0;
};

// The file operations of the configuration file, behind an interface so that tests can make
// "disk full" or "rename failed" happen.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // The whole file. A file that cannot be opened is an error of kind notFound, with a text like
  // "open tasks.json: no such file or directory"; one that is not a regular file (a directory,
  // a FIFO, a device) or holds more than kMaxReadFileSize bytes is faulty. No call blocks.
  virtual Result<std::string> readFile(const std::string& path) = 0;
  // A new, empty regular file of our own, opened write-only, with permission 0600 (on Windows
  // owner, SYSTEM and administrators): whatever stands at the path is removed first and the file
  // is created exclusively without following a link.
  virtual Result<std::unique_ptr<WritableFile>> createTruncated(const std::string& path) = 0;
  // Renames `from` over `to` and makes the rename itself durable. Everything that can fail
  // comes before the rename: an error leaves `to` as it was, and once `to` is replaced the call
  // succeeds.
  virtual Result<> replaceFile(const std::string& from, const std::string& to) = 0;
};

// The most that readFile reads; a configuration file is a few kilobytes.
inline constexpr std::size_t kMaxReadFileSize = 16 * 1024 * 1024;

FileSystem& realFileSystem();

// Reads a file from its start, piece by piece.
class ReadableFile {
 public:
  virtual ~ReadableFile() = default;
  // Fills the start of `buffer` and gives the count; 0 at the end of the file.
  virtual Result<std::size_t> read(std::span<char> buffer) = 0;
};

// The file operations of the run history folder: one file per task, appended to line by line,
// read back piece by piece and replaced whole like the configuration file. Behind an interface
// so that tests can make a write or a flush fail.
class HistoryFileSystem {
 public:
  virtual ~HistoryFileSystem() = default;
  // Creates the folder and its missing parents; a folder that exists already is fine.
  virtual Result<> createDirectories(const std::string& path) = 0;
  // Opens write-only at the end of the file, creating it with permission 0600 when missing; one
  // writer at a time.
  virtual Result<std::unique_ptr<WritableFile>> openForAppend(const std::string& path) = 0;
  // Null when the file does not exist.
  virtual Result<std::unique_ptr<ReadableFile>> openForReading(const std::string& path) = 0;
  // As the real FileSystem's, for replacing a file whole.
  virtual Result<std::unique_ptr<WritableFile>> createTruncated(const std::string& path) {
    return realFileSystem().createTruncated(path);
  }
  virtual Result<> replaceFile(const std::string& from, const std::string& to) {
    return realFileSystem().replaceFile(from, to);
  }
  // Removes a file; one that is not there is fine.
  virtual Result<> removeIfPresent(const std::string& path);
};

HistoryFileSystem& realHistoryFileSystem();

// `name` inside `directory` by the platform's path rules.
std::string joinPath(std::string_view directory, std::string_view name);

// Where the last element of `path` begins, by the platform's path rules.
std::size_t fileNameStart(std::string_view path);

// A new, empty file readable by its owner only, under a name no one else holds, in the
// system's folder for temporary files.
struct TemporaryFile {
  std::string path;
  std::unique_ptr<WritableFile> file;
};
Result<TemporaryFile> createTemporaryFile();

Result<> removeFile(const std::string& path);

// ---- Randomness --------------------------------------------------------------------------

// Fills `out` from the operating system's cryptographic random source; a short read fails.
Result<> cryptoRandom(std::span<unsigned char> out);

// ---- Stop notifications ------------------------------------------------------------------

// Registers for the interrupt and terminate notifications (Ctrl+C, SIGINT, SIGTERM and their
// console equivalents). The registration is never undone; from then on those notifications no
// longer end the process.
void registerStopNotifications();

// Blocks until a stop notification has arrived. The queue holds one notification; further
// ones are dropped.
void waitForStopNotification();

// ---- Reload notifications ----------------------------------------------------------------

// Registers for the notification that asks to read the configuration again: SIGHUP on POSIX;
// on Windows the service's parameter-change control (a console has none). Never undone; from
// then on SIGHUP no longer ends the process.
void registerReloadNotifications();

// Blocks until a reload notification has arrived. The queue holds one; those that arrive while
// one waits are taken with it.
void waitForReloadNotification();

// ---- Local time --------------------------------------------------------------------------

struct LocalTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  long nanosecond = 0;
  int utcOffsetSeconds = 0;
  // The zone's abbreviation for that instant, empty where the zone has none.
  std::string zoneAbbreviation;
};

LocalTime toLocalTime(std::chrono::system_clock::time_point wall);

// ---- Executables, paths and processes ------------------------------------------------------

// The interpreter names searched on PATH, in order, and the path used when none is found.
std::vector<std::string> interpreterNames();
std::string interpreterFallback();
// How to install an interpreter, one sentence for a warning line.
std::string interpreterInstallHint();

// Searches the PATH for an executable by name. Matches only in the working directory or only
// through a relative PATH entry do not count.
std::optional<std::string> findExecutable(std::string_view name);

// A script path resolved by the platform's path rules: an absolute path, or any path when
// `scriptsDir` is empty, stays as it is; otherwise the two are joined and cleaned.
std::string resolveScriptPath(std::string_view scriptsDir, std::string_view path);

// Whether the path is absolute by the platform's path rules (those of resolveScriptPath).
bool isAbsolutePath(std::string_view path);

// The path joined to the working directory and cleaned when it is not absolute; an absolute
// path stays as it is. For a child started in another folder than ours.
Result<std::string> absolutePath(std::string_view path);

// Succeeds when the path names an existing file or directory; otherwise the error reads like
// "stat /x/a.ps1: no such file or directory".
Result<> fileExists(const std::string& path);

// ---- Script output ---------------------------------------------------------------------------

// Whether the system has an OEM code page that console programs write redirected output in.
bool hasOemCodePage();

// Bytes of that code page as UTF-8; none where the system has no such code page.
std::optional<std::string> oemTextToUtf8(std::string_view bytes);

// ---- Network ---------------------------------------------------------------------------------

// Whether a listener should set SO_REUSEADDR: on POSIX it only allows rebinding past TIME_WAIT,
// on Windows it would let a second service bind a port that is already taken.
bool listenerReusesAddress();

// ---- Memory ----------------------------------------------------------------------------------

// Makes the allocator hand large freed blocks (a big request header, a piece of a long
// document) back to the system at once, so that what one client sent once does not stay in
// the process's memory after it was answered. Called once, before any other thread starts.
void returnLargeFreedBlocksToTheSystem();

}  // namespace planomat::platform
