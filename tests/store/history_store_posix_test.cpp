// The history store against what only POSIX gives a test: links, FIFOs, devices planted at a
// task's file, and a small tmpfs that fills up.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "store/config.hpp"
#include "store/history_file_name.hpp"
#include "store/history_line.hpp"
#include "store/history_store.hpp"
#include "support/scratch_directory.hpp"
#include "support/test_service.hpp"

namespace planomat {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

Lines outputsOf(const Task& task) {
  Lines outputs;
  if (History history = task.history()) {
    for (const RunEntry& entry : *history) outputs.push_back(*entry.Output);
  }
  return outputs;
}

void record(Task& task, const std::string& output) {
  task.appendLog(
      makeRunEntry(TimePoint::now(), Trigger::scheduled, RunOutcome::success, 1ms, output));
}

std::string lineWith(const std::string& output) {
  return historyLine(
      makeRunEntry(TimePoint::now(), Trigger::scheduled, RunOutcome::success, 1ms, output));
}

class HistoryStorePosix : public ::testing::Test {
 protected:
  LoadedConfig start(const Lines& names = {"Backup"}) {
    testing::TestSetup setup;
    setup.tasks.emplace();
    for (const auto& name : names) setup.tasks->push_back(testing::makeTask(name, name + ".ps1"));
    LoadedConfig loaded = testing::testConfig(setup);
    loaded.config.HistoryDir = folder_;
    restoreHistories(
        loaded, platform::realHistoryFileSystem(),
        [this](std::string_view line) { warnings_.emplace_back(line); }, [this] { return now_; });
    return loaded;
  }

  static Task& task(const LoadedConfig& loaded, std::size_t at = 0) {
    return *(*loaded.config.Tasks)[at];
  }

  std::string fileOf(const std::string& name) const {
    return folder_ + "/" + historyFileName(name);
  }

  testing::ScratchDirectory scratch_{"history-posix"};
  std::string folder_ = scratch_.path("verlauf");
  Lines warnings_;
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::now();
};

// What can stand at a task's file instead of a file of its own.
struct Planted {
  const char* name;
  std::function<void(const std::string& at, const std::string& outside)> plant;
};

const Planted kPlanted[] = {
    {"link to a file",
     [](const std::string& at, const std::string& outside) { fs::create_symlink(outside, at); }},
    {"dangling link", [](const std::string& at,
                         const std::string& outside) { fs::create_symlink(outside + ".neu", at); }},
    {"FIFO",
     [](const std::string& at, const std::string&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
    {"directory", [](const std::string& at, const std::string&) { fs::create_directory(at); }},
    {"device",
     [](const std::string& at, const std::string&) {
       // The null device's numbers; a link to /dev/null where no device may be made.
       if (::mknod(at.c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0) {
         fs::create_symlink("/dev/null", at);
       }
     }},
};

// Nothing is written outside the folder, nothing is made there, and the task never blocks.
void expectOutsideUntouched(const std::string& outside) {
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_EQ(fs::file_size(outside), 9u);
  EXPECT_FALSE(fs::exists(outside + ".neu"));
}

TEST_F(HistoryStorePosix, AFileThatIsNoRegularFileOfItsOwnAtStartUpCostsOnlyItsTask) {
  for (const Planted& planted : kPlanted) {
    SCOPED_TRACE(planted.name);
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    const std::string outside = scratch_.path("outside");
    scratch_.writeText("outside", "untouched");
    planted.plant(fileOf("Backup"), outside);
    fs::remove(fileOf("Bericht"));
    std::ofstream(fileOf("Bericht")) << lineWith("earlier");
    warnings_.clear();
    LoadedConfig loaded = start({"Backup", "Bericht"});
    ASSERT_EQ(warnings_.size(), 1u);
    EXPECT_TRUE(
        warnings_[0].starts_with("WARN: Verlauf nicht verfügbar: open " + fileOf("Backup") + ": "))
        << warnings_[0];
    EXPECT_EQ(task(loaded, 0).historyFile, nullptr);
    record(task(loaded, 0), "in memory");
    EXPECT_EQ(outputsOf(task(loaded, 0)), Lines{"in memory"});
    // The other task restores and keeps its runs as before.
    EXPECT_EQ(outputsOf(task(loaded, 1)), Lines{"earlier"});
    record(task(loaded, 1), "later");
    EXPECT_EQ(outputsOf(task(start({"Bericht"}))), (Lines{"later", "earlier"}));
    expectOutsideUntouched(outside);
    fs::remove(fileOf("Backup"));
  }
}

TEST_F(HistoryStorePosix, AFileReplacedWhileRunningIsReportedOnceAndNeverWrittenThrough) {
  for (const Planted& planted : kPlanted) {
    SCOPED_TRACE(planted.name);
    fs::remove_all(folder_);
    const std::string outside = scratch_.path("outside");
    scratch_.writeText("outside", "untouched");
    warnings_.clear();
    LoadedConfig loaded = start();
    record(task(loaded), "run 1");
    fs::remove(fileOf("Backup"));
    planted.plant(fileOf("Backup"), outside);
    record(task(loaded), "run 2");
    ASSERT_EQ(warnings_.size(), 1u);
    EXPECT_TRUE(
        warnings_[0].starts_with("WARN: Verlauf nicht verfügbar: open " + fileOf("Backup") + ": "))
        << warnings_[0];
    // The next run writes the file whole by way of a file of its own, renamed over what stands
    // there; a directory stays and the run stays in memory.
    record(task(loaded), "run 3");
    EXPECT_EQ(outputsOf(task(loaded)), (Lines{"run 3", "run 2", "run 1"}));
    EXPECT_EQ(warnings_.size(), 1u);
    expectOutsideUntouched(outside);
    fs::remove_all(fileOf("Backup"));
  }
}

// ---- A small tmpfs that fills up -------------------------------------------------------------

class HistoryStoreFullDisk : public HistoryStorePosix {
 protected:
  void SetUp() override {
    fs::create_directories(folder_);
    if (::mount("tmpfs", folder_.c_str(), "tmpfs", 0, "size=1m,mode=0700") != 0) {
      GTEST_SKIP() << "no tmpfs of 1 MiB could be mounted (" << std::strerror(errno)
                   << "); the test needs root";
    }
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }

  // Fills what is left of the tmpfs but `spare` bytes.
  void fillLeaving(std::size_t spare) {
    std::string filler = folder_ + "/filler";
    int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    std::string block(4096, 'x');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
    ASSERT_EQ(
        ::truncate(filler.c_str(), static_cast<off_t>(fs::file_size(filler) -
                                                      std::min(spare, fs::file_size(filler)))),
        0);
  }

  std::size_t linesIn(const std::string& name) const {
    std::string text = scratch_.readText(fileOf(name));
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }

  bool mounted_ = false;
};

// Of two tasks the one whose compaction no longer fits keeps its history and its appends; the
// other restores and persists as before; no temporary file stays behind; and the compaction is
// not tried again before the back-off has passed.
TEST_F(HistoryStoreFullDisk, ACompactionThatDoesNotFitCostsOnlyItsTaskAndWaitsBeforeTheNextTry) {
  const std::string output(1000, 'a');
  std::string full;
  for (int run = 1; run <= 401; ++run) full += lineWith(output + std::to_string(run));
  scratch_.writeText("verlauf/" + historyFileName("Backup"), full);
  scratch_.writeText("verlauf/" + historyFileName("Bericht"), lineWith("earlier"));
  fillLeaving(64 * 1024);

  LoadedConfig loaded = start({"Backup", "Bericht"});
  ASSERT_EQ(warnings_.size(), 1u);
  EXPECT_TRUE(warnings_[0].find("no space left on device") != std::string::npos) << warnings_[0];
  EXPECT_FALSE(fs::exists(folder_ + "/." + historyFileName("Backup") + ".tmp"));
  EXPECT_EQ(outputsOf(task(loaded, 0)).size(), kDefaultMaxLogs);
  EXPECT_EQ(outputsOf(task(loaded, 1)), Lines{"earlier"});

  // Within the back-off, entries that fit are appended, and no rewrite is tried.
  for (int run = 402; run <= 404; ++run) record(task(loaded, 0), "run " + std::to_string(run));
  record(task(loaded, 1), "later");
  EXPECT_EQ(linesIn("Backup"), 404u);
  EXPECT_EQ(linesIn("Bericht"), 2u);
  EXPECT_EQ(warnings_.size(), 1u);

  // Once space is freed and the back-off has passed, the next run compacts the file.
  fs::remove(folder_ + "/filler");
  now_ += kRewriteRetryAfterFullDisk;
  record(task(loaded, 0), "run 405");
  EXPECT_EQ(linesIn("Backup"), kDefaultMaxLogs);
  EXPECT_EQ(outputsOf(task(start({"Backup"}))).front(), "run 405");
}

// A full or read-only folder gives every task its history back at once.
TEST_F(HistoryStoreFullDisk, AFullOrReadOnlyFolderStillRestoresEveryTask) {
  for (const char* name : {"Backup", "Bericht", "Prüfung"}) {
    scratch_.writeText("verlauf/" + historyFileName(name), lineWith(name) + "{torn");
  }
  fillLeaving(0);
  LoadedConfig full = start({"Backup", "Bericht", "Prüfung"});
  EXPECT_EQ(warnings_.size(), 3u);
  for (std::size_t at = 0; at < 3; ++at) {
    EXPECT_EQ(outputsOf(task(full, at)), Lines{task(full, at).Name});
  }
  fs::remove(folder_ + "/filler");
  ASSERT_EQ(::mount(nullptr, folder_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
      << std::strerror(errno);
  warnings_.clear();
  LoadedConfig readOnly = start({"Backup", "Bericht", "Prüfung"});
  EXPECT_EQ(warnings_.size(), 3u);
  for (std::size_t at = 0; at < 3; ++at) {
    EXPECT_EQ(outputsOf(task(readOnly, at)), Lines{task(readOnly, at).Name});
  }
}

}  // namespace
}  // namespace planomat
