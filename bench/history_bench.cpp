// Run history figures: the time to record one entry (1 KiB of output) with its flush to the
// device, and a start-up that reads back 1,000 tasks with 200 entries each, timed and with its
// peak resident set. The files lie beside this program (build/bench/), on a real disk rather
// than a temporary in-memory folder, where a flush would cost nothing.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "store/config.hpp"
#include "store/history_file_name.hpp"
#include "store/history_line.hpp"
#include "store/history_store.hpp"
#include "support/test_service.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kRounds = 7;
constexpr int kAppendsPerRound = 100;
constexpr int kTasks = 1000;
constexpr int kEntries = 200;
// One shared output text, so that the flushed appends, the appends in memory and the start-up
// files carry entries of the same size.
const std::string kOutput(1024, 'x');

// Sorts its own copy; the vector must not be empty. An even count gives the upper of the two
// middle values.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The caller passes the field with its colon, as in "VmRSS:", so the rest of the line starts with
// blanks, which stol skips; it stops before the unit. A missing field gives -1.
long statusKiB(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field)) return std::stol(line.substr(std::string(field).size()));
  }
  return -1;
}

// The names "Task 0", "Task 1" and so on must match those in writeStartupFiles: the history file's
// name is derived from the task's name, so a change in one place alone would leave the files
// without their tasks.
planomat::LoadedConfig configFor(const fs::path& folder, int tasks) {
  planomat::testing::TestSetup setup;
  setup.tasks.emplace();
  for (int i = 0; i < tasks; ++i) {
    setup.tasks->push_back(planomat::testing::makeTask("Task " + std::to_string(i), "t.ps1"));
  }
  planomat::LoadedConfig loaded = planomat::testing::testConfig(setup);
  loaded.config.HistoryDir = folder.string();
  return loaded;
}

// Any warning ends the run, so no figure is printed for a history that was read with complaints.
// In the start-up child this leaves the "figures" line out, which runStartupChild then reports as
// a failure. The precision in the format is needed because a string_view need not end in a null
// byte.
void failOnWarning(std::string_view line) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  std::exit(1);
}

// Median microseconds of one appendLog with its flush, over rounds of appends.
void benchAppend(const fs::path& folder) {
  fs::remove_all(folder);
  planomat::LoadedConfig loaded = configFor(folder, 1);
  planomat::restoreHistories(loaded, planomat::realEnv(), failOnWarning);
  planomat::Task& task = *(*loaded.config.Tasks)[0];
  for (int i = 0; i < 20; ++i) {  // warm-up
    task.appendLog(planomat::makeRunEntry(planomat::TimePoint::now(), planomat::Trigger::scheduled,
                                          planomat::RunOutcome::success,
                                          std::chrono::milliseconds(1), kOutput));
  }
  std::vector<double> perRound;
  std::vector<double> each;
  for (int round = 0; round < kRounds; ++round) {
    auto roundStart = Clock::now();
    for (int i = 0; i < kAppendsPerRound; ++i) {
      auto started = Clock::now();
      task.appendLog(planomat::makeRunEntry(
          planomat::TimePoint::now(), planomat::Trigger::scheduled, planomat::RunOutcome::success,
          std::chrono::milliseconds(1), kOutput));
      each.push_back(std::chrono::duration<double, std::micro>(Clock::now() - started).count());
    }
    perRound.push_back(
        std::chrono::duration<double, std::micro>(Clock::now() - roundStart).count() /
        kAppendsPerRound);
  }
  // The same appends without a history folder, for the share the file and its flush take.
  planomat::Task memoryOnly;
  std::vector<double> inMemory;
  for (int i = 0; i < kRounds * kAppendsPerRound; ++i) {
    auto started = Clock::now();
    memoryOnly.appendLog(planomat::makeRunEntry(
        planomat::TimePoint::now(), planomat::Trigger::scheduled, planomat::RunOutcome::success,
        std::chrono::milliseconds(1), kOutput));
    inMemory.push_back(std::chrono::duration<double, std::micro>(Clock::now() - started).count());
  }
  std::sort(each.begin(), each.end());
  std::printf(
      "append 1 KiB entry + flush: median %.0f us (median of %d round means %.0f us, "
      "p90 %.0f us; compaction every 200 appends included)\n",
      median(each), kRounds, median(perRound), each[each.size() * 9 / 10]);
  std::printf("append 1 KiB entry in memory only: median %.1f us (flushed/in-memory: %.0fx)\n",
              median(inMemory), median(each) / median(inMemory));
}

// Writes the files directly with historyLine instead of through appendLog, which avoids 200,000
// flushes. Entries 0, 3, 6 and so on are errors, 67 of the 200 in each file, so that reading meets
// both outcomes.
void writeStartupFiles(const fs::path& folder) {
  fs::remove_all(folder);
  fs::create_directories(folder);
  auto started = planomat::TimePoint::now();
  for (int i = 0; i < kTasks; ++i) {
    std::string text;
    for (int e = 0; e < kEntries; ++e) {
      text += planomat::historyLine(planomat::makeRunEntry(
          started, planomat::Trigger::scheduled,
          e % 3 != 0 ? planomat::RunOutcome::success : planomat::RunOutcome::error,
          std::chrono::milliseconds(e), kOutput));
    }
    std::ofstream(folder / planomat::historyFileName("Task " + std::to_string(i)), std::ios::binary)
        << text;
  }
}

// In a fresh process: read back every task's file, then print milliseconds and KiB.
int startupChild(const fs::path& folder) {
  long before = statusKiB("VmRSS:");
  auto started = Clock::now();
  planomat::LoadedConfig loaded = configFor(folder, kTasks);
  planomat::restoreHistories(loaded, planomat::realEnv(), failOnWarning);
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
  std::printf("figures %.1f %ld %ld %ld\n", ms, before, statusKiB("VmRSS:"), statusKiB("VmHWM:"));
  return 0;
}

struct StartupFigures {
  double ms;
  long before, after, peak;
};

// Starts this same program again through the shell, since memory already used and freed in this
// process would blur the growth and the peak. The quotes keep paths with blanks in one piece.
StartupFigures runStartupChild(const fs::path& folder) {
  std::string command =
      "'" + fs::read_symlink("/proc/self/exe").string() + "' --startup '" + folder.string() + "'";
  FILE* child = ::popen(command.c_str(), "r");
  StartupFigures figures{};
  bool found = false;
  char line[256];
  // The child names its build first, like every bench program; the figures follow.
  while (child != nullptr && !found && std::fgets(line, sizeof line, child) != nullptr) {
    // Only a line with all four numbers counts: the banner does not begin with "figures", so
    // sscanf converts nothing and the loop reads on.
    found = std::sscanf(line, "figures %lf %ld %ld %ld", &figures.ms, &figures.before,
                        &figures.after, &figures.peak) == 4;
  }
  if (!found) {
    std::fprintf(stderr, "start-up child failed\n");
    std::exit(1);
  }
  ::pclose(child);
  return figures;
}

// Each round is a process of its own, while the files are written once and shared by all of them.
void benchStartup(const fs::path& folder) {
  writeStartupFiles(folder);
  runStartupChild(folder);  // warm-up: the files in the page cache, as after a restart
  std::vector<double> ms, grown, peak;
  for (int round = 0; round < 5; ++round) {
    StartupFigures figures = runStartupChild(folder);
    ms.push_back(figures.ms);
    grown.push_back(static_cast<double>(figures.after - figures.before));
    peak.push_back(static_cast<double>(figures.peak));
  }
  // The size of the files is an estimate that adds 100 bytes per entry for what surrounds the
  // output: 1,000 * 200 * (1,024 + 100) bytes is about 214 MiB. The memory figures are in KiB and
  // are divided by 1,024.
  std::printf(
      "start-up reading %d tasks x %d entries (1 KiB output each, %.0f MiB of files): "
      "median %.0f ms, RSS +%.0f MiB (peak %.0f MiB), median of 5 fresh processes\n",
      kTasks, kEntries, static_cast<double>(kTasks) * kEntries * (kOutput.size() + 100) / (1 << 20),
      median(ms), median(grown) / 1024, median(peak) / 1024);
}

}  // namespace

int main(int argc, char** argv) {
  // The child's mode is settled before anything else, because the code below empties and rewrites
  // the folders that the child has to read.
  if (argc == 3 && std::string(argv[1]) == "--startup") return startupChild(argv[2]);
  fs::path base = fs::read_symlink("/proc/self/exe").parent_path() / "history-bench-data";
  benchAppend(base / "append");
  benchStartup(base / "startup");
  fs::remove_all(base);
  return 0;
}
