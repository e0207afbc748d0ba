#include "support/faulty_files.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <utility>

namespace planomat::testing {
namespace {

constexpr std::string_view kDiskFull = "no space left on device";
constexpr std::string_view kReadFailed = "input/output error";
constexpr std::string_view kRenameRefused = "permission denied";

std::string withSlashes(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

FileCall callOf(std::string verb, std::string path, std::string target = {},
                bool forAppend = false) {
  FileCall call;
  call.verb = std::move(verb);
  call.path = std::move(path);
  call.target = std::move(target);
  call.forAppend = forAppend;
  return call;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += "\n  " + line;
  return text;
}

}  // namespace

std::string FileCall::text() const {
  std::string text = verb + " " + path;
  if (verb == "rename") text += " -> " + target;
  if (verb == "open") text += forAppend ? " for append" : " for reading";
  if (failed) text += " (failed)";
  return text;
}

// A writable file whose calls go to the log.
class FaultyFiles::File final : public platform::WritableFile {
 public:
  File(FaultyFiles& owner, std::unique_ptr<platform::WritableFile> inner, std::string path)
      : owner_(owner), inner_(std::move(inner)), path_(std::move(path)) {}

  Result<> write(std::string_view data) override {
    auto step = owner_.step(callOf("write", path_), kDiskFull);
    if (!step) {
      (void)inner_->write(data.substr(0, data.size() / 2));
      return step;
    }
    return inner_->write(data);
  }
  Result<> sync() override {
    auto step = owner_.step(callOf("sync", path_), kDiskFull);
    if (!step) return step;
    return inner_->sync();
  }
  Result<> close() override {
    auto step = owner_.step(callOf("close", path_), kDiskFull);
    auto closed = inner_->close();
    return step ? closed : step;
  }

 private:
  FaultyFiles& owner_;
  std::unique_ptr<platform::WritableFile> inner_;
  std::string path_;
};

class FaultyFiles::Readable final : public platform::ReadableFile {
 public:
  Readable(FaultyFiles& owner, std::unique_ptr<platform::ReadableFile> inner, std::string path)
      : owner_(owner), inner_(std::move(inner)), path_(std::move(path)) {}

  Result<std::size_t> read(std::span<char> buffer) override {
    if (auto step = owner_.step(callOf("read", path_), kReadFailed); !step) {
      return std::unexpected(step.error());
    }
    return inner_->read(buffer);
  }

 private:
  FaultyFiles& owner_;
  std::unique_ptr<platform::ReadableFile> inner_;
  std::string path_;
};

template <class Inner>
Result<std::unique_ptr<platform::WritableFile>> FaultyFiles::createTruncated(
    Inner& inner, const std::string& path) {
  if (auto called = step(callOf("create", path), kDiskFull); !called) {
    return std::unexpected(called.error());
  }
  return wrap(inner.createTruncated(path), path);
}

template <class Inner>
Result<> FaultyFiles::replaceFile(Inner& inner, const std::string& from, const std::string& to) {
  if (auto called = step(callOf("rename", from, to), kRenameRefused); !called) return called;
  return inner.replaceFile(from, to);
}

class FaultyFiles::ConfigFiles final : public platform::FileSystem {
 public:
  ConfigFiles(FaultyFiles& owner, platform::FileSystem& inner) : owner_(owner), inner_(inner) {}

  Result<std::string> readFile(const std::string& path) override {
    if (auto step = owner_.step(callOf("read", path), kReadFailed); !step) {
      return std::unexpected(step.error());
    }
    return inner_.readFile(path);
  }
  Result<std::unique_ptr<platform::WritableFile>> createTruncated(
      const std::string& path) override {
    return owner_.createTruncated(inner_, path);
  }
  Result<> replaceFile(const std::string& from, const std::string& to) override {
    return owner_.replaceFile(inner_, from, to);
  }

 private:
  FaultyFiles& owner_;
  platform::FileSystem& inner_;
};

class FaultyFiles::HistoryFiles final : public platform::HistoryFileSystem {
 public:
  HistoryFiles(FaultyFiles& owner, platform::HistoryFileSystem& inner)
      : owner_(owner), inner_(inner) {}

  Result<> createDirectories(const std::string& path) override {
    auto step = owner_.step(callOf("mkdir", path), kDiskFull);
    if (!step) return step;
    return inner_.createDirectories(path);
  }
  Result<std::unique_ptr<platform::WritableFile>> openForAppend(const std::string& path) override {
    auto step = owner_.step(callOf("open", path, {}, true), kDiskFull);
    if (!step) return std::unexpected(step.error());
    return owner_.wrap(inner_.openForAppend(path), path);
  }
  Result<std::unique_ptr<platform::ReadableFile>> openForReading(const std::string& path) override {
    auto step = owner_.step(callOf("open", path), kReadFailed);
    if (!step) return std::unexpected(step.error());
    auto file = inner_.openForReading(path);
    if (!file || !*file) return file;
    return std::make_unique<Readable>(owner_, std::move(*file), path);
  }
  Result<std::unique_ptr<platform::WritableFile>> createTruncated(
      const std::string& path) override {
    return owner_.createTruncated(inner_, path);
  }
  Result<> replaceFile(const std::string& from, const std::string& to) override {
    return owner_.replaceFile(inner_, from, to);
  }

 private:
  FaultyFiles& owner_;
  platform::HistoryFileSystem& inner_;
};

FaultyFiles::FaultyFiles(std::string root, platform::FileSystem& files,
                         platform::HistoryFileSystem& history)
    : root_(withSlashes(std::move(root))),
      configFiles_(std::make_unique<ConfigFiles>(*this, files)),
      historyFiles_(std::make_unique<HistoryFiles>(*this, history)) {}

void FaultyFiles::failAt(std::size_t n) {
  MutexLock lock(mutex_);
  failAt_ = n;
}

void FaultyFiles::clear() {
  MutexLock lock(mutex_);
  calls_.clear();
  failAt_ = 0;
  failure_.clear();
}

std::vector<FileCall> FaultyFiles::calls() const {
  MutexLock lock(mutex_);
  return calls_;
}

std::vector<std::string> FaultyFiles::callLog() const {
  std::vector<std::string> log;
  for (const FileCall& call : calls()) log.push_back(call.text());
  return log;
}

std::string FaultyFiles::failure() const {
  MutexLock lock(mutex_);
  return failure_;
}

Result<> FaultyFiles::step(FileCall call, std::string_view reason) {
  // The error names the full paths, as the system's would; the log shows them short.
  std::string message = call.verb + " " + call.path;
  if (!call.target.empty()) message += " " + call.target;
  call.path = shown(call.path);
  call.target = shown(call.target);
  MutexLock lock(mutex_);
  call.failed = calls_.size() + 1 == failAt_;
  calls_.push_back(std::move(call));
  if (!calls_.back().failed) return {};
  failure_ = message + ": " + std::string(reason) + " (injected)";
  return fail(ErrorKind::inputOutput, failure_);
}

std::string FaultyFiles::shown(const std::string& path) const {
  std::string text = withSlashes(path);
  if (!root_.empty() && text.starts_with(root_ + "/")) text.erase(0, root_.size() + 1);
  return text;
}

Result<std::unique_ptr<platform::WritableFile>> FaultyFiles::wrap(
    Result<std::unique_ptr<platform::WritableFile>> file, const std::string& path) {
  if (!file) return file;
  return std::make_unique<File>(*this, std::move(*file), path);
}

std::vector<std::string> durabilityFaults(const std::vector<FileCall>& calls) {
  struct State {
    bool open = false;
    bool unflushed = false;            // written to since its last flush
    const FileCall* failed = nullptr;  // the first call on it that failed
  };
  std::map<std::string, State> files;
  std::vector<std::string> faults;
  // Each file's writes stand on their own: a failure stops those of its own file only, as one
  // task's history file failing must not stop the others.
  auto failedOn = [&](const FileCall& call) -> const FileCall* {
    if (const FileCall* failed = files[call.path].failed) return failed;
    return call.target.empty() ? nullptr : files[call.target].failed;
  };
  for (const FileCall& call : calls) {
    const bool changes = call.verb == "write" || call.verb == "sync" || call.verb == "rename";
    const FileCall* failed = failedOn(call);
    if (failed && changes) faults.push_back(call.text() + " after " + failed->text());
    State& file = files[call.path];
    if (call.verb == "create" || (call.verb == "open" && call.forAppend)) {
      if (!call.failed) file = State{.open = true, .unflushed = false, .failed = file.failed};
    } else if (call.verb == "write") {
      file.unflushed = true;  // even a failed write may have left part of its data
    } else if (call.verb == "sync") {
      if (!call.failed) file.unflushed = false;
    } else if (call.verb == "close") {
      if (!failed && file.unflushed) faults.push_back(call.text() + " before its data was flushed");
      file.open = false;
    } else if (call.verb == "rename") {
      if (!failed && file.unflushed) faults.push_back(call.text() + " before its data was flushed");
      if (!failed && file.open) faults.push_back(call.text() + " while the file is open");
      if (!call.failed) {
        State moved = file;
        files.erase(call.path);
        files[call.target] = moved;
      }
    }
    if (call.failed) {
      State& failedFile =
          files[call.verb == "rename" && !call.target.empty() ? call.target : call.path];
      if (!failedFile.failed) failedFile.failed = &call;
      if (!files[call.path].failed) files[call.path].failed = &call;
    }
  }
  for (const auto& [path, file] : files) {
    if (file.open) faults.push_back(path + " left open");
  }
  return faults;
}

void failEachCallInTurn(FaultyFiles& files, const std::vector<std::string>& cleanLog,
                        const std::function<void()>& prepare, const std::function<void()>& act,
                        const std::function<void(std::size_t failed)>& check) {
  std::vector<std::string> steps;  // as the clean run took them
  {
    SCOPED_TRACE("no call failing");
    prepare();
    files.clear();
    act();
    EXPECT_EQ(files.callLog(), cleanLog);
    EXPECT_EQ(durabilityFaults(files.calls()), std::vector<std::string>{})
        << joined(files.callLog());
    check(0);
    steps = files.callLog();
  }
  for (std::size_t n = 1; n <= steps.size(); ++n) {
    SCOPED_TRACE("call " + std::to_string(n) + " failing: " + steps[n - 1]);
    prepare();
    files.clear();
    files.failAt(n);
    act();
    auto calls = files.calls();
    if (calls.size() < n || !calls[n - 1].failed) {
      ADD_FAILURE() << "call " << n << " was never made:" << joined(files.callLog());
      continue;
    }
    EXPECT_EQ(durabilityFaults(calls), std::vector<std::string>{}) << joined(files.callLog());
    check(n);
  }
}

}  // namespace planomat::testing
