#pragma once

// The audit log: one JSON line per state-changing request and per locked address, appended and
// flushed before the request is answered. At a size limit the file moves to "<file>.1" and a
// new one begins. A failure is logged once and the service runs on without the line.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/mutex.hpp"
#include "base/thread_annotations.hpp"
#include "base/time_point.hpp"
#include "platform/platform.hpp"

namespace planomat::access {

struct AuditRecord {
  TimePoint time;
  std::string account;  // account or token name; empty for a lock
  std::string role;
  std::string address;
  std::string action;  // "run", "cancel", "toggle", "set-interval", "lock", ...
  std::string task;
  std::optional<std::string> from;  // what changed: the old value ...
  std::optional<std::string> to;    // ... and the new one
  int status = 0;
};

// The record as one JSON object without a line feed.
std::string auditLine(const AuditRecord& record);

inline constexpr std::size_t kAuditRollSize = 10 * 1024 * 1024;

class AuditLog {
 public:
  using LogSink = std::function<void(std::string_view)>;

  AuditLog(platform::HistoryFileSystem& files, std::string path, LogSink log,
           std::size_t rollSize = kAuditRollSize);

  void record(const AuditRecord& record) EXCLUDES(mutex_);

  // The newest `limit` lines that read as JSON objects, newest first, from the file and then
  // from "<file>.1". A torn or foreign line is skipped.
  Result<std::vector<std::string>> newest(std::size_t limit) EXCLUDES(mutex_);

  const std::string& path() const { return path_; }

 private:
  Result<> append(std::string line) REQUIRES(mutex_);
  Result<> open() REQUIRES(mutex_);
  Result<> rollOver() REQUIRES(mutex_);

  platform::HistoryFileSystem& files_;
  const std::string path_;
  const LogSink log_;
  const std::size_t rollSize_;
  Mutex mutex_;
  std::unique_ptr<platform::WritableFile> file_ GUARDED_BY(mutex_);
  std::size_t size_ GUARDED_BY(mutex_) = 0;
  bool needsLineFeed_ GUARDED_BY(mutex_) = false;  // the file ends in a torn line
  bool failing_ GUARDED_BY(mutex_) = false;        // the failure has been logged
};

}  // namespace planomat::access
