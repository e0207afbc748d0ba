#pragma once

// Everything that differs between operating systems. One implementation per platform:
// platform_posix.cpp and platform_windows.cpp; nothing else in the program looks at the OS.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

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
  // The whole file. Error texts read like "open tasks.json: no such file or directory".
  virtual Result<std::string> readFile(const std::string& path) = 0;
  // Opens write-only, creating or truncating, with permission 0600.
  virtual Result<std::unique_ptr<WritableFile>> createTruncated(const std::string& path) = 0;
  // Renames `from` over `to` and makes the rename itself durable.
  virtual Result<> replaceFile(const std::string& from, const std::string& to) = 0;
};

FileSystem& realFileSystem();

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

// Searches the PATH for an executable by name. Matches only in the working directory or only
// through a relative PATH entry do not count.
std::optional<std::string> findExecutable(std::string_view name);

// A script path resolved by the platform's path rules: an absolute path, or any path when
// `scriptsDir` is empty, stays as it is; otherwise the two are joined and cleaned.
std::string resolveScriptPath(std::string_view scriptsDir, std::string_view path);

// Succeeds when the path names an existing file or directory; otherwise the error reads like
// "stat /x/a.ps1: no such file or directory".
Result<> fileExists(const std::string& path);

// PROCESS-API: start, read merged output, kill, wait (defined with script execution).

}  // namespace planomat::platform
