#pragma once

// The file calls of the configuration save and of the history store, passed through to the
// real ones (or to inner ones) and logged in order, of which the n-th can be made to fail as a
// full disk, a failed flush or a refused rename would. With it a write path can be run once
// for each of its steps failing, and its call log shows whether the data was flushed before the
// file was closed or renamed.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/mutex.hpp"
#include "base/thread_annotations.hpp"
#include "platform/platform.hpp"

namespace planomat::testing {

// One call as logged. `path` (and `target`, a rename's new name) are shown relative to the
// log's root with "/" between names.
struct FileCall {
  std::string verb;  // mkdir, read, open, create, write, sync, close or rename
  std::string path;
  std::string target;
  bool forAppend = false;  // an open for appending, which a write follows
  bool failed = false;     // the call that failAt() made fail
  // "write verlauf/+backup.jsonl", "rename .tasks.json.tmp -> tasks.json", "... (failed)".
  std::string text() const;
};

class FaultyFiles {
 public:
  // Paths under `root` are logged relative to it.
  explicit FaultyFiles(std::string root = {},
                       platform::FileSystem& files = platform::realFileSystem(),
                       platform::HistoryFileSystem& history = platform::realHistoryFileSystem());
  FaultyFiles(const FaultyFiles&) = delete;
  FaultyFiles& operator=(const FaultyFiles&) = delete;

  // What the stores are handed, as Env::configFiles() and Env::historyFiles() hand them out.
  platform::FileSystem& configFiles() { return *configFiles_; }
  platform::HistoryFileSystem& historyFiles() { return *historyFiles_; }

  // Makes the n-th call of the log (counting from 1) fail; 0 fails none. A failing write
  // passes half of its data on first, as a full disk takes what fits; a failing close still
  // lets the file go, as the system does.
  void failAt(std::size_t n) EXCLUDES(mutex_);
  // Empties the log and fails nothing.
  void clear() EXCLUDES(mutex_);

  std::vector<FileCall> calls() const EXCLUDES(mutex_);
  std::vector<std::string> callLog() const EXCLUDES(mutex_);
  // The message of the failed call's error, empty while none has failed.
  std::string failure() const EXCLUDES(mutex_);

 private:
  class File;
  class Readable;
  class ConfigFiles;
  class HistoryFiles;

  // Logs the call; the error it gives when it is the one to fail.
  Result<> step(FileCall call, std::string_view reason) EXCLUDES(mutex_);
  std::string shown(const std::string& path) const;
  Result<std::unique_ptr<platform::WritableFile>> wrap(
      Result<std::unique_ptr<platform::WritableFile>> file, const std::string& path);
  // The two calls both file interfaces have, logged and failed alike for either.
  template <class Inner>
  Result<std::unique_ptr<platform::WritableFile>> createTruncated(Inner& inner,
                                                                  const std::string& path);
  template <class Inner>
  Result<> replaceFile(Inner& inner, const std::string& from, const std::string& to);

  const std::string root_;
  std::unique_ptr<platform::FileSystem> configFiles_;
  std::unique_ptr<platform::HistoryFileSystem> historyFiles_;
  mutable Mutex mutex_;
  std::vector<FileCall> calls_ GUARDED_BY(mutex_);
  std::size_t failAt_ GUARDED_BY(mutex_) = 0;
  std::string failure_ GUARDED_BY(mutex_);
};

// Where a call log breaks the durable order, one line each: a file closed, or renamed, while
// data written to it was not yet flushed, a rename of a file still open, a file left open at
// the end; and once a call on a file has failed, any write, flush or rename of that file after
// it.
std::vector<std::string> durabilityFaults(const std::vector<FileCall>& calls);

// Runs one write path as it is and then once failing each of its calls in turn, each run from
// a fresh start: `prepare` makes it (its calls are not counted), `act` takes the path and
// `check` looks at the outcome, given the number of the failed call or 0 for the clean run. The
// clean run's log must be `cleanLog`, and every run's log must keep the durable order.
void failEachCallInTurn(FaultyFiles& files, const std::vector<std::string>& cleanLog,
                        const std::function<void()>& prepare, const std::function<void()>& act,
                        const std::function<void(std::size_t failed)>& check);

}  // namespace planomat::testing
