#include "store/history_store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/script_output.hpp"
#include "store/config.hpp"
#include "store/history_file_name.hpp"
#include "store/history_line.hpp"
#include "support/faulty_files.hpp"
#include "support/scratch_directory.hpp"
#include "support/test_service.hpp"

namespace planomat {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// The real history files, of which one kind of operation can be made to fail. A failing write
// takes half of its data first, as a full disk does.
class FailingFiles final : public platform::HistoryFileSystem {
 public:
  std::string failing;  // "mkdir", "append", "write", "sync", "read" or "rename"; empty: none

  Result<> createDirectories(const std::string& path) override {
    if (failing == "mkdir") return fail("injected mkdir failure");
    return real().createDirectories(path);
  }
  Result<std::unique_ptr<platform::WritableFile>> openForAppend(const std::string& path) override {
    if (failing == "append") return fail("injected append failure");
    auto file = real().openForAppend(path);
    if (!file) return file;
    return std::make_unique<File>(*this, std::move(*file));
  }
  Result<std::unique_ptr<platform::ReadableFile>> openForReading(const std::string& path) override {
    if (failing == "read") return fail("injected read failure");
    return real().openForReading(path);
  }
  Result<std::unique_ptr<platform::WritableFile>> createTruncated(
      const std::string& path) override {
    auto file = real().createTruncated(path);
    if (!file) return file;
    return std::make_unique<File>(*this, std::move(*file));
  }
  Result<> replaceFile(const std::string& from, const std::string& to) override {
    if (failing == "rename") return fail("injected rename failure");
    return real().replaceFile(from, to);
  }

 private:
  static platform::HistoryFileSystem& real() { return platform::realHistoryFileSystem(); }

  class File final : public platform::WritableFile {
   public:
    File(FailingFiles& files, std::unique_ptr<platform::WritableFile> file)
        : files_(files), file_(std::move(file)) {}
    Result<> write(std::string_view data) override {
      if (files_.failing != "write") return file_->write(data);
      (void)file_->write(data.substr(0, data.size() / 2));
      return fail("injected write failure");
    }
    Result<> sync() override {
      if (files_.failing == "sync") return fail("injected sync failure");
      return file_->sync();
    }
    Result<> close() override { return file_->close(); }

   private:
    FailingFiles& files_;
    std::unique_ptr<platform::WritableFile> file_;
  };
};

History historyOf(const Task& task) { return task.history(); }

Lines outputsOf(const Task& task) {
  Lines outputs;
  if (History history = historyOf(task)) {
    for (const RunEntry& entry : *history) outputs.push_back(*entry.Output);
  }
  return outputs;
}

Lines runOutputs(int newest, int oldest) {
  Lines outputs;
  for (int run = newest; run >= oldest; --run) outputs.push_back("run " + std::to_string(run));
  return outputs;
}

void record(Task& task, const std::string& output, bool manual = false, bool success = true,
            Duration duration = 1ms) {
  task.appendLog(makeRunEntry(TimePoint::now(), manual ? Trigger::manual : Trigger::scheduled,
                              success ? RunOutcome::success : RunOutcome::error, duration, output));
}

// Each start of the service: fresh tasks of these names, their histories read back.
class HistoryStore : public ::testing::Test {
 protected:
  LoadedConfig start(const Lines& names, platform::HistoryFileSystem& files) {
    testing::TestSetup setup;
    setup.tasks.emplace();
    for (const auto& name : names) setup.tasks->push_back(testing::makeTask(name, name + ".ps1"));
    LoadedConfig loaded = testing::testConfig(setup);
    loaded.config.HistoryDir = folder_;
    restoreHistories(loaded, files,
                     [this](std::string_view line) { warnings_.emplace_back(line); });
    return loaded;
  }

  LoadedConfig start(const Lines& names = {"Backup"}) {
    return start(names, platform::realHistoryFileSystem());
  }

  static Task& task(const LoadedConfig& loaded, std::size_t at = 0) {
    return *(*loaded.config.Tasks)[at];
  }

  std::string fileOf(const std::string& name) const { return "verlauf/" + historyFileName(name); }

  std::size_t linesIn(const std::string& name) const {
    std::string text = scratch_.readText(fileOf(name));
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }

  testing::ScratchDirectory scratch_;
  std::string folder_ = scratch_.path("verlauf");
  Lines warnings_;
};

TEST_F(HistoryStore, EntriesSurviveARestartInOrderWithEveryField) {
  std::vector<RunEntry> recorded;
  {
    LoadedConfig first = start();
    record(task(first), "erste\nZeile", true, false, 1500ms);
    record(task(first), "<zweite> & \"dritte\"", false, true, 2ns);
    recorded = *historyOf(task(first));
  }
  LoadedConfig second = start();
  History restored = historyOf(task(second));
  ASSERT_TRUE(restored);
  ASSERT_EQ(restored->size(), recorded.size());
  for (std::size_t i = 0; i < recorded.size(); ++i) {
    EXPECT_EQ((*restored)[i].Time.wall, recorded[i].Time.wall);
    EXPECT_EQ((*restored)[i].Trigger, recorded[i].Trigger);
    EXPECT_EQ((*restored)[i].Outcome, recorded[i].Outcome);
    EXPECT_EQ((*restored)[i].Duration, recorded[i].Duration);
    EXPECT_EQ(*(*restored)[i].Output, *recorded[i].Output);
  }
  EXPECT_TRUE(warnings_.empty());
}

TEST_F(HistoryStore, ATaskThatNeverRanStartsWithoutHistory) {
  LoadedConfig loaded = start();
  EXPECT_EQ(historyOf(task(loaded)), nullptr);
  EXPECT_NE(task(loaded).historyFile, nullptr);
}

TEST_F(HistoryStore, KeepsTheNewest200AcrossRestarts) {
  int run = 0;
  for (int restart = 0; restart < 3; ++restart) {
    LoadedConfig loaded = start();
    for (int i = 0; i < 150; ++i) record(task(loaded), "run " + std::to_string(++run));
  }
  EXPECT_LE(linesIn("Backup"), kHistoryLinesBeforeCompaction);
  EXPECT_EQ(outputsOf(task(start())), runOutputs(450, 251));
}

TEST_F(HistoryStore, CompactsAFileOfMoreThan400LinesAtStartUp) {
  std::string text;
  for (int run = 1; run <= 401; ++run) {
    text +=
        historyLine(RunEntry{TimePoint::now(), Trigger::scheduled, RunOutcome::success, 1ms,
                             std::make_shared<const std::string>("run " + std::to_string(run))});
  }
  scratch_.writeText(fileOf("Backup"), text);
  EXPECT_EQ(outputsOf(task(start())), runOutputs(401, 202));
  EXPECT_EQ(linesIn("Backup"), 200u);
}

TEST_F(HistoryStore, LeavesAFileOf400LinesAsItIs) {
  std::string text;
  for (int run = 1; run <= 400; ++run) {
    text +=
        historyLine(RunEntry{TimePoint::now(), Trigger::scheduled, RunOutcome::success, 1ms,
                             std::make_shared<const std::string>("run " + std::to_string(run))});
  }
  scratch_.writeText(fileOf("Backup"), text);
  EXPECT_EQ(outputsOf(task(start())), runOutputs(400, 201));
  EXPECT_EQ(scratch_.readText(fileOf("Backup")), text);
}

TEST_F(HistoryStore, NeverLetsTheFileGrowPast400LinesWhileRunning) {
  LoadedConfig loaded = start();
  for (int run = 1; run <= 450; ++run) {
    record(task(loaded), "run " + std::to_string(run));
    ASSERT_LE(linesIn("Backup"), kHistoryLinesBeforeCompaction) << run;
  }
  EXPECT_EQ(outputsOf(task(start())), runOutputs(450, 251));
}

TEST_F(HistoryStore, SkipsALastLineCutOffAtAnyByteAndRepairsTheFile) {
  {
    LoadedConfig loaded = start();
    for (int run = 1; run <= 3; ++run) record(task(loaded), "run " + std::to_string(run));
  }
  const std::string whole = scratch_.readText(fileOf("Backup"));
  const std::size_t lastLineStart = whole.rfind('\n', whole.size() - 2) + 1;
  for (std::size_t cut = lastLineStart; cut < whole.size(); ++cut) {
    SCOPED_TRACE("cut after " + std::to_string(cut - lastLineStart) + " bytes of the last line");
    scratch_.writeText(fileOf("Backup"), whole.substr(0, cut));
    LoadedConfig loaded = start();
    EXPECT_EQ(outputsOf(task(loaded)), runOutputs(2, 1));
    record(task(loaded), "run 4");
    EXPECT_EQ(outputsOf(task(start())), (Lines{"run 4", "run 2", "run 1"}));
  }
  EXPECT_TRUE(warnings_.empty());
}

TEST_F(HistoryStore, SkipsAFaultyLineInTheMiddle) {
  auto line = [](const char* output) {
    return historyLine(RunEntry{TimePoint::now(), Trigger::scheduled, RunOutcome::success, 1ms,
                                std::make_shared<const std::string>(output)});
  };
  scratch_.writeText(fileOf("Backup"), line("alt") + "{kaputt\n" + line("neu"));
  EXPECT_EQ(outputsOf(task(start())), (Lines{"neu", "alt"}));
  EXPECT_EQ(linesIn("Backup"), 2u);
}

TEST_F(HistoryStore, SkipsLinesTooLongForAnEntryAndKeepsTheLongestEntry) {
  // The longest entry there can be: the output limit's worth of bytes that take six characters.
  std::string largest = std::string(kOutputLimit, '\x01') + "\n...[gekürzt]...";
  auto line = [](const std::string& output) {
    return historyLine(
        makeRunEntry(TimePoint::now(), Trigger::scheduled, RunOutcome::success, 1ms, output));
  };
  std::string overlong(7 * kOutputLimit, 'x');
  scratch_.writeText(fileOf("Backup"),
                     line("alt") + overlong + "\n" + line(largest) + line("neu") + overlong);
  EXPECT_EQ(outputsOf(task(start())), (Lines{"neu", largest, "alt"}));
  EXPECT_EQ(linesIn("Backup"), 3u);
}

TEST_F(HistoryStore, NamesDifferingOnlyInLetterCaseKeepTheirOwnFiles) {
  const Lines names = {"Backup", "backup", "BACKUP", "con", "CON", "Nul.txt", "a.", "a"};
  {
    LoadedConfig loaded = start(names);
    for (std::size_t i = 0; i < names.size(); ++i) record(task(loaded, i), "von " + names[i]);
  }
  LoadedConfig loaded = start(names);
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(outputsOf(task(loaded, i)), Lines{"von " + names[i]}) << names[i];
  }
}

TEST_F(HistoryStore, OfTwoNamesakesOnlyTheOneRequestsReachKeepsItsHistory) {
  {
    LoadedConfig loaded = start({"Backup", "Backup"});
    EXPECT_EQ(task(loaded, 0).historyFile, nullptr);
    record(task(loaded, 0), "earlier");
    record(task(loaded, 1), "later");
  }
  EXPECT_EQ(outputsOf(task(start({"Backup", "Backup"}), 1)), Lines{"later"});
}

TEST_F(HistoryStore, AFolderThatCannotBeMadeIsReportedOnceAndLeavesTheTasksAlone) {
  scratch_.writeText("verlauf", "a file in the folder's place");
  LoadedConfig loaded = start({"Backup", "Bericht"});
  ASSERT_EQ(warnings_.size(), 1u);
  EXPECT_TRUE(warnings_[0].starts_with("WARN: Verlauf nicht verfügbar: mkdir ")) << warnings_[0];
  EXPECT_EQ(task(loaded, 0).historyFile, nullptr);
  EXPECT_EQ(task(loaded, 1).historyFile, nullptr);
  record(task(loaded), "in memory");
  EXPECT_EQ(outputsOf(task(loaded)), Lines{"in memory"});
}

// Each task's file stands on its own at start-up: a failure costs only the files it hits, is
// reported once for each, and a file that was read gives its task its history even when it
// cannot be rewritten or appended to.
TEST_F(HistoryStore, AStartUpFailureCostsOnlyTheFilesItHitsAndIsReportedOnceForEach) {
  struct Case {
    const char* failing;
    std::size_t warnings;
    bool backupAttached;   // Backup has no file yet: nothing to rewrite
    bool berichtAttached;  // Bericht's torn file is rewritten
  };
  const Case cases[] = {
      {"mkdir", 1, false, false}, {"append", 2, true, true}, {"read", 2, false, false},
      {"write", 1, true, true},   {"sync", 1, true, true},   {"rename", 1, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    testing::ScratchDirectory scratch;
    folder_ = scratch.path("verlauf");
    // A torn line makes the start rewrite the file, so that writing is tried too.
    scratch.writeText(
        "verlauf/" + historyFileName("Bericht"),
        historyLine(RunEntry{TimePoint::now(), Trigger::scheduled, RunOutcome::success, 1ms,
                             std::make_shared<const std::string>("ok")}) +
            "{torn");
    FailingFiles files;
    files.failing = c.failing;
    warnings_.clear();
    LoadedConfig loaded = start({"Backup", "Bericht"}, files);
    EXPECT_EQ(warnings_, Lines(c.warnings, "WARN: Verlauf nicht verfügbar: injected " +
                                               std::string(c.failing) + " failure"));
    EXPECT_EQ(task(loaded, 0).historyFile != nullptr, c.backupAttached);
    EXPECT_EQ(task(loaded, 1).historyFile != nullptr, c.berichtAttached);
    EXPECT_EQ(outputsOf(task(loaded, 1)), c.berichtAttached ? Lines{"ok"} : Lines{});
    EXPECT_FALSE(std::filesystem::exists(
        testing::fromUtf8(scratch.path("verlauf/." + historyFileName("Bericht") + ".tmp"))));
  }
}

TEST_F(HistoryStore, AFailedAppendIsReportedOnceAndTheNextEntryRewritesTheFile) {
  FailingFiles files;
  LoadedConfig loaded = start({"Backup"}, files);
  record(task(loaded), "run 1");
  files.failing = "write";
  record(task(loaded), "run 2");
  record(task(loaded), "run 3");
  EXPECT_EQ(warnings_, Lines{"WARN: Verlauf nicht verfügbar: injected write failure"});
  files.failing.clear();
  record(task(loaded), "run 4");
  EXPECT_EQ(linesIn("Backup"), 4u);
  EXPECT_EQ(outputsOf(task(start())), runOutputs(4, 1));
}

// ---- Every write path with each of its file calls failing in turn ---------------------------

std::string linesFor(int oldest, int newest) {
  std::string text;
  for (int run = oldest; run <= newest; ++run) {
    text +=
        historyLine(RunEntry{TimePoint::now(), Trigger::scheduled, RunOutcome::success, 1ms,
                             std::make_shared<const std::string>("run " + std::to_string(run))});
  }
  return text;
}

std::string unavailable(const std::string& failure) {
  return "WARN: Verlauf nicht verfügbar: " + failure;
}

// Each run starts the service afresh over the fault layer, in a history folder made anew.
class HistoryStoreFaults : public HistoryStore {
 protected:
  // Fresh tasks of these names, keeping `maxLogs` entries, over a folder holding just the
  // files given (task name -> content).
  void restart(const Lines& names, const std::map<std::string, std::string>& files = {},
               int maxLogs = kDefaultMaxLogs) {
    std::filesystem::remove_all(testing::fromUtf8(folder_));
    for (const auto& [name, content] : files) scratch_.writeText(fileOf(name), content);
    testing::TestSetup setup;
    setup.tasks.emplace();
    for (const auto& name : names) {
      TaskPtr task = testing::makeTask(name, name + ".ps1");
      task->setMaxLogs(maxLogs);
      setup.tasks->push_back(task);
    }
    loaded_ = testing::testConfig(setup);
    loaded_.config.HistoryDir = folder_;
    warnings_.clear();
    restoreHistories(loaded_, files_.historyFiles(),
                     [this](std::string_view line) { warnings_.emplace_back(line); });
  }

  // What the task's file holds as the next start reads it.
  StoredHistory stored(const std::string& name) {
    auto read = readHistoryFile(platform::realHistoryFileSystem(), scratch_.path(fileOf(name)),
                                kHistoryLinesBeforeCompaction + 1);
    EXPECT_TRUE(read) << read.error().message;
    return read ? std::move(*read) : StoredHistory{};
  }

  // The outputs of the entries the file holds, newest first.
  Lines outputsIn(const std::string& name) {
    Lines outputs;
    for (const RunEntry& entry : stored(name).newestFirst) outputs.push_back(*entry.Output);
    return outputs;
  }

  // That the file holds these outputs and no torn or faulty line.
  void expectWhole(const std::string& name, const Lines& outputs) {
    EXPECT_EQ(outputsIn(name), outputs);
    EXPECT_FALSE(stored(name).faulty);
  }

  Task& backup() { return task(loaded_, loaded_.config.Tasks->size() - 1); }

  const std::string file_ = fileOf("Backup");
  const std::string temporary_ = "verlauf/." + historyFileName("Backup") + ".tmp";
  testing::FaultyFiles files_{scratch_.path()};
  LoadedConfig loaded_;
};

TEST_F(HistoryStoreFaults, AnAppendIsFlushedBeforeRecordReturnsAndTheNextEntryRepairsAFailedOne) {
  testing::failEachCallInTurn(
      files_,
      {"open " + file_ + " for append", "write " + file_, "sync " + file_, "close " + file_},
      [&] {
        restart({"Backup"});
        record(backup(), "run 1");
      },
      [&] { record(backup(), "run 2"); },
      [&](std::size_t failed) {
        EXPECT_EQ(outputsOf(backup()), runOutputs(2, 1));
        if (!failed) {
          EXPECT_TRUE(warnings_.empty());
          expectWhole("Backup", runOutputs(2, 1));
          return;
        }
        EXPECT_EQ(warnings_, Lines{unavailable(files_.failure())});
        // The file lost the new entry or holds it whole; a torn part of its line is skipped.
        Lines inFile = outputsIn("Backup");
        EXPECT_TRUE(inFile == runOutputs(1, 1) || inFile == runOutputs(2, 1))
            << inFile.size() << " entries";
        files_.clear();
        record(backup(), "run 3");
        expectWhole("Backup", runOutputs(3, 1));
        EXPECT_EQ(warnings_.size(), 1u);
      });
}

TEST_F(HistoryStoreFaults, TheCompactionReplacesTheFileWholeOrLeavesItAsItWas) {
  const std::string full = linesFor(1, 400);
  testing::failEachCallInTurn(
      files_,
      {"create " + temporary_, "write " + temporary_, "write " + temporary_, "sync " + temporary_,
       "close " + temporary_, "rename " + temporary_ + " -> " + file_},
      [&] {
        restart({"Backup"}, {{"Backup", full}}, 2);
      },
      [&] { record(backup(), "run 401"); },
      [&](std::size_t failed) {
        EXPECT_EQ(outputsOf(backup()), runOutputs(401, 400));
        if (!failed) {
          EXPECT_TRUE(warnings_.empty());
          expectWhole("Backup", runOutputs(401, 400));
          return;
        }
        EXPECT_EQ(warnings_, Lines{unavailable(files_.failure())});
        EXPECT_EQ(scratch_.readText(file_), full);
      });
}

TEST_F(HistoryStoreFaults, TheRewriteAfterAFailedAppendReplacesTheTornFileOrIsTriedAgain) {
  std::string torn;
  testing::failEachCallInTurn(
      files_,
      {"create " + temporary_, "write " + temporary_, "write " + temporary_, "write " + temporary_,
       "sync " + temporary_, "close " + temporary_, "rename " + temporary_ + " -> " + file_},
      [&] {
        restart({"Backup"});
        record(backup(), "run 1");
        files_.clear();
        files_.failAt(2);  // the append's write, which leaves half of the line behind
        record(backup(), "run 2");
        torn = scratch_.readText(file_);
      },
      [&] { record(backup(), "run 3"); },
      [&](std::size_t failed) {
        // Reported when the append failed, not again while writing keeps failing.
        EXPECT_EQ(warnings_.size(), 1u);
        EXPECT_EQ(outputsOf(backup()), runOutputs(3, 1));
        if (!failed) {
          expectWhole("Backup", runOutputs(3, 1));
          return;
        }
        EXPECT_EQ(scratch_.readText(file_), torn);
        files_.clear();
        record(backup(), "run 4");
        expectWhole("Backup", runOutputs(4, 1));
      });
}

TEST_F(HistoryStoreFaults, TheStartUpRewriteReplacesAFaultyFileWholeAndAFailureCostsOnlyItsFile) {
  const std::string faulty = linesFor(1, 1) + "{torn";
  const std::string other = fileOf("Bericht");
  const Lines steps = {"mkdir verlauf",
                       "open " + other + " for reading",
                       "open " + other + " for append",
                       "close " + other,
                       "open " + file_ + " for reading",
                       "read " + file_,
                       "read " + file_,
                       "create " + temporary_,
                       "write " + temporary_,
                       "sync " + temporary_,
                       "close " + temporary_,
                       "rename " + temporary_ + " -> " + file_,
                       "open " + file_ + " for append",
                       "close " + file_};
  testing::failEachCallInTurn(
      files_, steps, [] {},
      [&] {
        restart({"Bericht", "Backup"}, {{"Backup", faulty}});
      },
      [&](std::size_t failed) {
        EXPECT_FALSE(std::filesystem::exists(testing::fromUtf8(scratch_.path(temporary_))));
        if (!failed) {
          EXPECT_TRUE(warnings_.empty());
          for (const TaskPtr& task : *loaded_.config.Tasks) {
            EXPECT_NE(task->historyFile, nullptr) << task->Name;
          }
          EXPECT_EQ(outputsOf(backup()), runOutputs(1, 1));
          expectWhole("Backup", runOutputs(1, 1));
          return;
        }
        EXPECT_EQ(warnings_, Lines{unavailable(files_.failure())});
        const std::string& step = steps[failed - 1];
        const bool noFolder = failed == 1;
        // A file that could not be read is left out; one that was read stays attached.
        const bool berichtUnread = noFolder || step == "open " + other + " for reading";
        const bool backupUnread =
            noFolder || step == "open " + file_ + " for reading" || step == "read " + file_;
        EXPECT_EQ(task(loaded_, 0).historyFile == nullptr, berichtUnread);
        EXPECT_EQ(backup().historyFile == nullptr, backupUnread);
        EXPECT_EQ(outputsOf(backup()), backupUnread ? Lines{} : runOutputs(1, 1));
        if (scratch_.readText(file_) != faulty) expectWhole("Backup", runOutputs(1, 1));
      });
}

}  // namespace
}  // namespace planomat
