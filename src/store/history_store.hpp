#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/mutex.hpp"
#include "base/thread_annotations.hpp"
#include "core/env.hpp"
#include "core/task.hpp"
#include "platform/platform.hpp"

namespace planomat {

struct LoadedConfig;

// A file holding more lines than this is rewritten to the entries a task keeps.
inline constexpr std::size_t kHistoryLinesBeforeCompaction = 400;

// A rewrite that failed because the disk was full is not tried again sooner than this, so that
// a history that no longer fits is not written whole on every run.
inline constexpr std::chrono::minutes kRewriteRetryAfterFullDisk{1};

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
// have left part of a line behind. A rewrite that failed for a full disk waits
// kRewriteRetryAfterFullDisk before the next try; meanwhile entries are appended as long as
// they fit, each on a line of its own.
class HistoryFile final : public HistorySink {
 public:
  // Writes through the env's history files and waits by its monotonic clock; the env outlives
  // the file.
  HistoryFile(Env& env, std::string directory, std::string fileName, std::size_t lines,
              LogSink log);

  // At start-up: rewrites the file from these entries first when `rewrite` is set, then
  // proves that entries can be appended. A failure leaves the file attached and counts as the
  // reported failure of writing, so that it is not logged again by the next record().
  Result<> prepare(bool rewrite, const std::vector<RunEntry>& newestFirst) EXCLUDES(outer_.mutex);

  // Runs `prepend` (which stores the new history list in the task and gives it, newest first)
  // and writes its newest entry, both under the file's lock so that the file keeps the
  // task's order. A failure is logged when writing stops working and the entry stays in
  // memory only.
  void record(const std::function<History()>& prepend) override EXCLUDES(outer_.mutex);

  // Replaces the file whole with these entries (newest first), atomically: by way of a
  // temporary file beside it, flushed, then renamed over it.
  Result<> rewrite(const std::vector<RunEntry>& newestFirst) EXCLUDES(outer_.mutex);

  std::string path() const EXCLUDES(outer_.mutex);

  // Renames the file to `fileName` in its folder, replacing whatever stood there, and writes
  // there from now on; on failure it stays where it was.
  Result<> moveTo(const std::string& fileName) EXCLUDES(outer_.mutex);

 private:
  Result<> write(const std::vector<RunEntry>& newestFirst) REQUIRES(outer_.mutex);
  Result<> append(const RunEntry& entry) REQUIRES(outer_.mutex);
  Result<> rewriteHeld(const std::vector<RunEntry>& newestFirst) REQUIRES(outer_.mutex);

  Env& env_;
  platform::HistoryFileSystem& files_;
  const std::string directory_;
  std::string path_ GUARDED_BY(outer_.mutex);
  std::string temporaryPath_ GUARDED_BY(outer_.mutex);
  LogSink log_;
  OuterLock outer_;  // taken before a task's lock, never after
  std::size_t lines_ GUARDED_BY(outer_.mutex);
  bool needsRewrite_ GUARDED_BY(outer_.mutex) = false;
  bool torn_ GUARDED_BY(outer_.mutex) = false;  // a failed append may have left part of a line
  bool failing_ GUARDED_BY(outer_.mutex) = false;
  std::chrono::steady_clock::time_point retryRewriteAt_ GUARDED_BY(outer_.mutex){};
};

// At start-up, when "history_dir" is set: creates the folder, reads back each task's file
// into its history (the newest maxLogs entries), compacts files that hold too many lines or
// a faulty one, and attaches the files so that every later entry is kept. When the folder
// cannot be created, logs "WARN: Verlauf nicht verfügbar: %v" once and leaves every task as it
// was. Each task's file stands on its own: one that cannot be read (no regular file, a link)
// is logged once and leaves its task in memory only; one that was read but cannot be
// rewritten or appended to is logged once, gives its task its history and stays attached, to
// be written again later. Of two tasks with the same name only the one that requests reach
// (the task index's) keeps its history in the file. The files are the env's history files.
void restoreHistories(LoadedConfig& loaded, Env& env, const LogSink& log);

// The same for one task added while the service runs: its file in `directory`, when there is
// one, gives its history, and it is attached.
void attachHistory(const TaskPtr& task, const std::string& directory, Env& env, const LogSink& log);

}  // namespace planomat
