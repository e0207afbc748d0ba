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

// Reads a task's file back and attaches it; a file that cannot be read is reported and left
// out, one that cannot be written is reported and attached all the same.
void restoreOne(const TaskPtr& task, const std::string& directory, Env& env, const LogSink& log) {
  std::string fileName = historyFileName(task->Name);
  std::size_t keep = kDefaultMaxLogs;
  if (int maxLogs = task->maxLogs(); maxLogs > 0) keep = static_cast<std::size_t>(maxLogs);
  auto stored = readHistoryFile(env.historyFiles(), platform::joinPath(directory, fileName), keep);
  if (!stored) {
    log(unavailable(stored.error()));
    return;
  }
  auto file = std::make_shared<HistoryFile>(env, directory, fileName, stored->lines, log);
  bool rewrite = stored->faulty || stored->lines > kHistoryLinesBeforeCompaction;
  if (auto prepared = file->prepare(rewrite, stored->newestFirst); !prepared) {
    log(unavailable(prepared.error()));
  }
  if (!stored->newestFirst.empty()) task->restoreHistory(std::move(stored->newestFirst));
  task->historyFile = std::move(file);
}

}  // namespace

void attachHistory(const TaskPtr& task, const std::string& directory, Env& env,
                   const LogSink& log) {
  if (directory.empty()) return;
  try {
    restoreOne(task, directory, env, log);
  } catch (const std::exception& failure) {
    log(unavailable(Error{failure.what()}));
  }
}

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

HistoryFile::HistoryFile(Env& env, std::string directory, std::string fileName, std::size_t lines,
                         LogSink log)
    : env_(env),
      files_(env.historyFiles()),
      directory_(std::move(directory)),
      path_(platform::joinPath(directory_, fileName)),
      temporaryPath_(platform::joinPath(directory_, "." + fileName + ".tmp")),
      log_(std::move(log)),
      lines_(lines) {}

std::string HistoryFile::path() const {
  MutexLock lock(outer_.mutex);
  return path_;
}

Result<> HistoryFile::moveTo(const std::string& fileName) {
  MutexLock lock(outer_.mutex);
  std::string target = platform::joinPath(directory_, fileName);
  if (auto moved = files_.replaceFile(path_, target); !moved) {
    // A file that was never written has nothing to move.
    auto present = files_.openForReading(path_);
    if (!present || *present) return moved;
  }
  path_ = std::move(target);
  temporaryPath_ = platform::joinPath(directory_, "." + fileName + ".tmp");
  return {};
}

Result<> HistoryFile::prepare(bool rewrite, const std::vector<RunEntry>& newestFirst) {
  MutexLock lock(outer_.mutex);
  Result<> ready = rewrite ? rewriteHeld(newestFirst) : Result<>{};
  if (ready) {
    // Proves that entries can be appended, before the first run needs it.
    auto appendable = files_.openForAppend(path_);
    ready = appendable ? (*appendable)->close() : Result<>(std::unexpected(appendable.error()));
  }
  failing_ = !ready;
  return ready;
}

void HistoryFile::record(const std::function<History()>& prepend) {
  MutexLock lock(outer_.mutex);
  History history = prepend();
  if (!history || history->empty()) return;
  Result<> written = write(*history);
  if (!written) {
    if (!failing_ && log_) log_(unavailable(written.error()));
    failing_ = true;
  } else if (!needsRewrite_) {
    failing_ = false;
  }
}

Result<> HistoryFile::write(const std::vector<RunEntry>& newestFirst) {
  bool rewriteDue = needsRewrite_ || lines_ + 1 > kHistoryLinesBeforeCompaction;
  if (rewriteDue && env_.now().mono >= retryRewriteAt_) {
    Result<> rewritten = rewriteHeld(newestFirst);
    if (rewritten || rewritten.error().kind != ErrorKind::noSpace) return rewritten;
    // What no longer fits whole may still fit line by line; the failure is reported all the
    // same, as the file is not what it should be.
    [[maybe_unused]] Result<> appended = append(newestFirst.front());
    return rewritten;
  }
  return append(newestFirst.front());
}

Result<> HistoryFile::rewrite(const std::vector<RunEntry>& newestFirst) {
  MutexLock lock(outer_.mutex);
  return rewriteHeld(newestFirst);
}

Result<> HistoryFile::append(const RunEntry& entry) {
  auto file = files_.openForAppend(path_);
  if (!file) {
    needsRewrite_ = true;
    return std::unexpected(file.error());
  }
  // One write for the whole line, so that a crash leaves at most this line cut off. After a
  // failed append the line begins on a line of its own, so that what the failure left behind
  // is a faulty line to skip and not the start of this one.
  std::string line = torn_ ? "\n" + historyLine(entry) : historyLine(entry);
  Result<> appended = writeThenClose(**file, [&]() -> Result<> {
    if (auto written = (*file)->write(line); !written) return written;
    return (*file)->sync();
  });
  if (!appended) {
    needsRewrite_ = true;
    torn_ = true;
    return appended;
  }
  ++lines_;
  torn_ = false;
  return {};
}

Result<> HistoryFile::rewriteHeld(const std::vector<RunEntry>& newestFirst) {
  auto file = files_.createTruncated(temporaryPath_);
  Result<> rewritten = file ? writeThenClose(**file, [&] { return writeAll(**file, newestFirst); })
                            : Result<>(std::unexpected(file.error()));
  if (rewritten) rewritten = files_.replaceFile(temporaryPath_, path_);
  if (!rewritten) {
    // A temporary file left behind would hold the disk space that is short already.
    [[maybe_unused]] Result<> removed = files_.removeIfPresent(temporaryPath_);
    needsRewrite_ = true;
    if (rewritten.error().kind == ErrorKind::noSpace) {
      retryRewriteAt_ = env_.now().mono + kRewriteRetryAfterFullDisk;
    }
    return rewritten;
  }
  lines_ = newestFirst.size();
  needsRewrite_ = false;
  torn_ = false;
  retryRewriteAt_ = {};
  return {};
}

void restoreHistories(LoadedConfig& loaded, Env& env, const LogSink& log) {
  platform::HistoryFileSystem& files = env.historyFiles();
  const std::string& directory = loaded.config.HistoryDir;
  if (directory.empty() || !loaded.config.Tasks) return;
  try {
    if (auto created = files.createDirectories(directory); !created) {
      log(unavailable(created.error()));
      return;
    }
  } catch (const std::exception& failure) {
    log(unavailable(Error{failure.what()}));
    return;
  }
  for (const TaskPtr& task : *loaded.config.Tasks) {
    auto indexed = loaded.tasksByName.find(task->Name);
    if (indexed == loaded.tasksByName.end() || indexed->second != task) continue;
    try {
      restoreOne(task, directory, env, log);
    } catch (const std::exception& failure) {
      log(unavailable(Error{failure.what()}));
    }
  }
}

}  // namespace planomat
