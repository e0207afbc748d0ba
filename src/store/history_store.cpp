#include "store/history_store.hpp"

#include <array>
#include <deque>
#include <exception>
#include <utility>

#include "core/script_output.hpp"
#include "store/config.hpp"
#include "store/history_file_name.hpp"
#include "store/history_line.hpp"

namespace planomat {
namespace {

constexpr std::size_t kReadPiece = 64 * 1024;
// Longer than any line an entry gives: its output is at most kOutputLimit bytes plus markers,
// and a byte takes at most six characters in the JSON string form. A longer run of bytes
// without a line feed is skipped without being held.
constexpr std::size_t kLongestLine = 6 * (kOutputLimit + 64 * 1024);

// Collects the valid lines of a file as they come, keeping only the newest `keep`.
class LineCollector {
 public:
  explicit LineCollector(std::size_t keep) : keep_(keep) {}

  void take(std::string_view piece) {
    while (!piece.empty()) {
      auto end = piece.find('\n');
      std::string_view part = piece.substr(0, end);
      if (!overlong_ && pending_.size() + part.size() > kLongestLine) {
        overlong_ = true;
        stored_.faulty = true;
        pending_.clear();
        pending_.shrink_to_fit();
      }
      if (end == std::string_view::npos) {
        if (!overlong_) pending_.append(part);
        return;
      }
      if (overlong_) {
        overlong_ = false;
      } else if (pending_.empty()) {
        line(part);
      } else {
        pending_.append(part);
        line(pending_);
        pending_.clear();
      }
      piece.remove_prefix(end + 1);
    }
  }

  StoredHistory finish() {
    // A last line without its line feed was cut off while it was written.
    if (!pending_.empty() || overlong_) stored_.faulty = true;
    stored_.newestFirst.assign(std::make_move_iterator(kept_.rbegin()),
                               std::make_move_iterator(kept_.rend()));
    return std::move(stored_);
  }

 private:
  void line(std::string_view text) {
    auto entry = parseHistoryLine(text);
    if (!entry) {
      stored_.faulty = true;
      return;
    }
    ++stored_.lines;
    kept_.push_back(std::move(*entry));
    if (kept_.size() > keep_) kept_.pop_front();
  }

  std::size_t keep_;
  std::string pending_;        // the start of a line that the next piece goes on with
  bool overlong_ = false;      // skipping to the end of a line too long to be an entry
  std::deque<RunEntry> kept_;  // oldest first, as in the file
  StoredHistory stored_;
};

Result<> writeAll(platform::WritableFile& file, const std::vector<RunEntry>& newestFirst) {
  for (auto entry = newestFirst.rbegin(); entry != newestFirst.rend(); ++entry) {
    if (auto written = file.write(historyLine(*entry)); !written) return written;
  }
  return file.sync();
}

// Closes on every path; the first failure is the one reported.
Result<> writeThenClose(platform::WritableFile& file, const std::function<Result<>()>& write) {
  Result<> written = write();
  Result<> closed = file.close();
  return written ? closed : written;
}

std::string unavailable(const Error& error) {
  return "WARN: Verlauf nicht verfügbar: " + error.message;
}

// A task's file as read at start-up, before anything is attached.
struct PreparedHistory {
  TaskPtr task;
  std::shared_ptr<HistoryFile> file;
  std::vector<RunEntry> newestFirst;
};

Result<PreparedHistory> prepareHistory(const TaskPtr& task, const std::string& directory,
                                       platform::HistoryFileSystem& files, const LogSink& log) {
  std::string fileName = historyFileName(task->Name);
  std::size_t keep = kDefaultMaxLogs;
  if (int maxLogs = task->maxLogs(); maxLogs > 0) keep = static_cast<std::size_t>(maxLogs);
  auto stored = readHistoryFile(files, platform::joinPath(directory, fileName), keep);
  if (!stored) return std::unexpected(stored.error());
  auto file = std::make_shared<HistoryFile>(files, directory, fileName, stored->lines, log);
  if (stored->faulty || stored->lines > kHistoryLinesBeforeCompaction) {
    if (auto rewritten = file->rewrite(stored->newestFirst); !rewritten) {
      return std::unexpected(rewritten.error());
    }
  }
  // Proves that entries can be appended, before the first run needs it.
  auto appendable = files.openForAppend(file->path());
  if (!appendable) return std::unexpected(appendable.error());
  if (auto closed = (*appendable)->close(); !closed) return std::unexpected(closed.error());
  return PreparedHistory{task, std::move(file), std::move(stored->newestFirst)};
}

void attach(PreparedHistory& prepared) {
  Task& task = *prepared.task;
  if (!prepared.newestFirst.empty()) task.restoreHistory(std::move(prepared.newestFirst));
  task.historyFile = std::move(prepared.file);
}

}  // namespace

Result<StoredHistory> readHistoryFile(platform::HistoryFileSystem& files, const std::string& path,
                                      std::size_t keep) {
  auto file = files.openForReading(path);
  if (!file) return std::unexpected(file.error());
  LineCollector collector(keep);
  if (!*file) return collector.finish();
  std::vector<char> buffer(kReadPiece);
  for (;;) {
    auto got = (*file)->read(buffer);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return collector.finish();
    collector.take(std::string_view(buffer.data(), *got));
  }
}

HistoryFile::HistoryFile(platform::HistoryFileSystem& files, std::string directory,
                         std::string fileName, std::size_t lines, LogSink log)
    : files_(files),
      path_(platform::joinPath(directory, fileName)),
      temporaryPath_(platform::joinPath(directory, "." + fileName + ".tmp")),
      log_(std::move(log)),
      lines_(lines) {}

void HistoryFile::record(const std::function<History()>& prepend) {
  MutexLock lock(outer_.mutex);
  History history = prepend();
  if (!history || history->empty()) return;
  Result<> written;
  if (needsRewrite_ || lines_ + 1 > kHistoryLinesBeforeCompaction) {
    written = rewriteHeld(*history);
  } else {
    written = append(history->front());
    if (written) ++lines_;
  }
  needsRewrite_ = !written;
  if (!written && !failing_ && log_) log_(unavailable(written.error()));
  failing_ = !written;
}

Result<> HistoryFile::rewrite(const std::vector<RunEntry>& newestFirst) {
  MutexLock lock(outer_.mutex);
  return rewriteHeld(newestFirst);
}

Result<> HistoryFile::append(const RunEntry& entry) {
  auto file = files_.openForAppend(path_);
  if (!file) return std::unexpected(file.error());
  // One write for the whole line, so that a crash leaves at most this line cut off.
  std::string line = historyLine(entry);
  return writeThenClose(**file, [&]() -> Result<> {
    if (auto written = (*file)->write(line); !written) return written;
    return (*file)->sync();
  });
}

Result<> HistoryFile::rewriteHeld(const std::vector<RunEntry>& newestFirst) {
  auto file = files_.createTruncated(temporaryPath_);
  if (!file) return std::unexpected(file.error());
  if (auto written = writeThenClose(**file, [&] { return writeAll(**file, newestFirst); });
      !written) {
    return written;
  }
  if (auto replaced = files_.replaceFile(temporaryPath_, path_); !replaced) return replaced;
  lines_ = newestFirst.size();
  return {};
}

void restoreHistories(LoadedConfig& loaded, platform::HistoryFileSystem& files,
                      const LogSink& log) {
  const std::string& directory = loaded.config.HistoryDir;
  if (directory.empty() || !loaded.config.Tasks) return;
  std::vector<PreparedHistory> prepared;
  try {
    if (auto created = files.createDirectories(directory); !created) {
      log(unavailable(created.error()));
      return;
    }
    for (const TaskPtr& task : *loaded.config.Tasks) {
      auto indexed = loaded.tasksByName.find(task->Name);
      if (indexed == loaded.tasksByName.end() || indexed->second != task) continue;
      auto ready = prepareHistory(task, directory, files, log);
      if (!ready) {
        log(unavailable(ready.error()));
        return;
      }
      prepared.push_back(std::move(*ready));
    }
  } catch (const std::exception& failure) {
    log(unavailable(Error{failure.what()}));
    return;
  }
  for (auto& one : prepared) attach(one);
}

}  // namespace planomat
