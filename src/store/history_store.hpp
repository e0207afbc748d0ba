#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/mutex.hpp"
#include "base/thread_annotations.hpp"
#include "core/task.hpp"
#include "platform/platform.hpp"

namespace planomat {

struct LoadedConfig;

// A file holding more lines than this is rewritten to the entries a task keeps.
inline constexpr std::size_t kHistoryLinesBeforeCompaction = 400;

using LogSink = std::function<void(std::string_view)>;

// What a history file holds when it is read back.
struct StoredHistory {
  std::vector<RunEntry> newestFirst;  // the newest valid entries, at most as many as asked for
  std::size_t lines = 0;              // valid lines in the file
  bool faulty = false;                // a torn or faulty line was skipped
};

// Reads a task's history file line by line, keeping the newest `keep` valid entries. A file
// that does not exist holds no entries.
Result<StoredHistory> readHistoryFile(platform::HistoryFileSystem& files, const std::string& path,
                                      std::size_t keep);

// One task's history file: each recorded entry is appended as one line and flushed to the
// device before record() returns. The file is rewritten from the task's history instead when
// it would exceed kHistoryLinesBeforeCompaction lines, and after a failed append, which may
// have left part of a line behind.
class HistoryFile final : public HistorySink {
 public:
  HistoryFile(platform::HistoryFileSystem& files, std::string directory, std::string fileName,
              std::size_t lines, LogSink log);

  // Runs `prepend` (which stores the new history list in the task and gives it, newest first)
  // and writes its newest entry, both under the file's lock so that the file keeps the
  // task's order. A failure is logged when writing stops working and the entry stays in
  // memory only.
  void record(const std::function<History()>& prepend) override EXCLUDES(outer_.mutex);

  // Replaces the file whole with these entries (newest first), atomically: by way of a
  // temporary file beside it, flushed, then renamed over it.
  Result<> rewrite(const std::vector<RunEntry>& newestFirst) EXCLUDES(outer_.mutex);

  const std::string& path() const { return path_; }

 private:
  Result<> append(const RunEntry& entry) REQUIRES(outer_.mutex);
  Result<> rewriteHeld(const std::vector<RunEntry>& newestFirst) REQUIRES(outer_.mutex);

  platform::HistoryFileSystem& files_;
  const std::string path_;
  const std::string temporaryPath_;
  LogSink log_;
  OuterLock outer_;  // taken before a task's lock, never after
  std::size_t lines_ GUARDED_BY(outer_.mutex);
  bool needsRewrite_ GUARDED_BY(outer_.mutex) = false;
  bool failing_ GUARDED_BY(outer_.mutex) = false;
};

// At start-up, when "history_dir" is set: creates the folder, reads back each task's file
// into its history (the newest maxLogs entries), compacts files that hold too many lines or
// a faulty one, and attaches the files so that every later entry is kept. When the folder
// cannot be created, read or written, logs "WARN: Verlauf nicht verfügbar: %v" once and
// leaves every task as it was. Of two tasks with the same name only the one that requests
// reach (the task index's) keeps its history in the file.
void restoreHistories(LoadedConfig& loaded, platform::HistoryFileSystem& files, const LogSink& log);

}  // namespace planomat
