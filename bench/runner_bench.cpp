// Script execution figures, each beside a plain C-style peer measured in the same run:
// - run overhead: ScriptRunner::run against posix_spawn of the same stand-in, both reading the
//   merged output from a pipe, interleaved run by run, medians of rounds of 200 runs;
// - timer lateness: 50 tasks with a 1 s interval for 30 s, all armed at start-up, against a
//   sleep-until-due-then-posix_spawn loop per task; p50/p99/max of (start - due);
// - memory: VmRSS and VmHWM of this process (from /proc/self/status) with 200 simultaneous runs
//   of a script that sleeps 2 s, and during the 50-task load;
// - output drain: 1 GiB written by the script, its time and the peak RSS growth.
// The machine may be shared: compare ratios from one run, not figures across runs.

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/script_output.hpp"
#include "run/script_runner.hpp"
#include "schedule/scheduler.hpp"
#include "support/test_service.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using planomat::Trigger;

constexpr int kRunsPerRound = 200;
constexpr int kRounds = 5;
constexpr int kTimerTasks = 50;
constexpr auto kTimerSpan = std::chrono::seconds(30);
constexpr int kSimultaneousRuns = 200;
const std::string kStandin = std::string(PLANOMAT_STANDIN_DIR) + "/pwsh";

double millisecondsOf(Clock::duration span) {
  return std::chrono::duration<double, std::milli>(span).count();
}

double percentile(std::vector<double> values, double share) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  auto at = static_cast<std::size_t>(share * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

double median(std::vector<double> values) { return percentile(std::move(values), 0.5); }

// A line of /proc/self/status in KiB: "VmRSS", "VmHWM".
long statusKiB(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(key + ":")) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

// Resets VmHWM to the current resident set, so a peak belongs to one phase.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

std::string writeScript(const fs::path& directory, const std::string& name,
                        const std::string& content) {
  fs::path file = directory / name;
  std::ofstream(file) << content;
  return file.string();
}

// The peer: posix_spawn of the stand-in with its merged output read from a pipe into the same
// kind of buffer the runner uses, then waitpid.
void spawnDirectly(const std::string& script) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, ends[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<std::string> arguments = {kStandin, "-NoProfile", "-ExecutionPolicy",
                                        "Bypass", "-File",      script};
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int failed = posix_spawn(&pid, kStandin.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(ends[1]);
  planomat::ScriptOutput output;
  char buffer[65536];
  for (ssize_t got; (got = read(ends[0], buffer, sizeof buffer)) > 0;) {
    output.append({buffer, static_cast<std::size_t>(got)});
  }
  close(ends[0]);
  if (failed == 0) waitpid(pid, nullptr, 0);
}

planomat::TaskPtr taskFor(const std::string& name, const std::string& script,
                          std::string interval = "", bool enabled = false) {
  return planomat::testing::makeTask(name, script, std::move(interval), enabled);
}

void benchRunOverhead(const fs::path& scratch, const planomat::ScriptRunner& runner) {
  std::string script = writeScript(scratch, "trivial.ps1", "Write-Output 'x'\n");
  auto task = taskFor("trivial", script);
  for (int i = 0; i < 20; ++i) {  // warm-up of both
    (void)runner.run(*task, Trigger::scheduled);
    spawnDirectly(script);
  }
  std::vector<double> runnerMedians, directMedians, ratios;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<double> viaRunner, direct;
    for (int i = 0; i < kRunsPerRound; ++i) {
      auto started = Clock::now();
      (void)runner.run(*task, Trigger::scheduled);
      viaRunner.push_back(millisecondsOf(Clock::now() - started));
      started = Clock::now();
      spawnDirectly(script);
      direct.push_back(millisecondsOf(Clock::now() - started));
    }
    runnerMedians.push_back(median(viaRunner));
    directMedians.push_back(median(direct));
    ratios.push_back(runnerMedians.back() / directMedians.back());
    std::printf("  round %d: run %.3f ms, posix_spawn %.3f ms, ratio %.3f\n", round + 1,
                runnerMedians.back(), directMedians.back(), ratios.back());
  }
  std::printf("run overhead (%d rounds of %d runs, interleaved)\n", kRounds, kRunsPerRound);
  std::printf("  ScriptRunner::run median  %8.3f ms\n", median(runnerMedians));
  std::printf("  posix_spawn + pipe median %8.3f ms\n", median(directMedians));
  std::printf("  ratio (median of rounds)  %8.3f\n", median(ratios));
}

struct LoadFigures {
  std::vector<double> lateness;  // ms
  long peakRssGrowthKiB = 0;
};

// Samples VmRSS until told to stop; the largest growth over `idle` is the figure.
class RssSampler {
 public:
  explicit RssSampler(long idle)
      : idle_(idle), thread_([this](std::stop_token stop) {
          while (!stop.stop_requested()) {
            peak_ = std::max(peak_.load(), statusKiB("VmRSS") - idle_);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
          }
        }) {}
  long stop() {
    thread_.request_stop();
    thread_.join();
    return peak_;
  }

 private:
  long idle_;
  std::atomic<long> peak_{0};
  std::jthread thread_;
};

LoadFigures benchSchedulerLoad(const fs::path& scratch,
                               const std::shared_ptr<planomat::ScriptRunner>& runner,
                               std::vector<double>& lateness, std::mutex& latenessMutex) {
  std::string script = writeScript(scratch, "tick.ps1", "Write-Output 'tick'\n");
  std::vector<planomat::TaskPtr> tasks;
  for (int i = 0; i < kTimerTasks; ++i) {
    tasks.push_back(taskFor("tick" + std::to_string(i), script, "1s", true));
  }
  planomat::Scheduler scheduler(planomat::realEnv(), runner);
  long idle = statusKiB("VmRSS");
  RssSampler sampler(idle);
  scheduler.scheduleAtStartup(tasks);
  std::this_thread::sleep_for(kTimerSpan);
  for (const auto& task : tasks) scheduler.setEnabled(task, false);
  std::this_thread::sleep_for(std::chrono::seconds(1));  // runs under way end
  LoadFigures figures;
  figures.peakRssGrowthKiB = sampler.stop();
  std::lock_guard lock(latenessMutex);
  figures.lateness = lateness;
  return figures;
}

// The peer of the scheduler: one thread per task sleeping until due, then posix_spawn.
std::vector<double> plainTimerLoop(const std::string& script) {
  std::vector<double> lateness;
  std::mutex mutex;
  std::vector<std::jthread> loops;
  auto end = Clock::now() + kTimerSpan;
  auto armed = Clock::now();
  for (int i = 0; i < kTimerTasks; ++i) {
    loops.emplace_back([&] {
      auto due = armed + std::chrono::seconds(1);
      while (due < end) {
        std::this_thread::sleep_until(due);
        auto started = Clock::now();
        spawnDirectly(script);
        {
          std::lock_guard lock(mutex);
          lateness.push_back(millisecondsOf(started - due));
        }
        due = Clock::now() + std::chrono::seconds(1);
      }
    });
  }
  loops.clear();
  return lateness;
}

void printLateness(const char* name, const std::vector<double>& lateness) {
  std::printf("  %-28s runs %5zu  p50 %7.3f ms  p99 %7.3f ms  max %7.3f ms\n", name,
              lateness.size(), percentile(lateness, 0.5), percentile(lateness, 0.99),
              percentile(lateness, 1.0));
}

void benchMemoryOfSimultaneousRuns(const fs::path& scratch, const planomat::ScriptRunner& runner) {
  std::string script = writeScript(scratch, "sleep.ps1", "Start-Sleep -Seconds 2\n");
  std::vector<planomat::TaskPtr> tasks;
  for (int i = 0; i < kSimultaneousRuns; ++i) {
    tasks.push_back(taskFor("sleep" + std::to_string(i), script));
  }
  long idle = statusKiB("VmRSS");
  resetPeak();
  {
    std::vector<std::jthread> runs;
    for (const auto& task : tasks) {
      runs.emplace_back([&runner, task] { (void)runner.run(*task, Trigger::manual); });
    }
  }
  long peak = statusKiB("VmHWM");
  std::printf("memory: %d simultaneous runs of a 2 s sleep\n", kSimultaneousRuns);
  std::printf("  idle VmRSS %ld KiB, peak VmHWM %ld KiB, growth %.1f MiB (target <= 30 MiB)\n",
              idle, peak, static_cast<double>(peak - idle) / 1024);
}

void benchOutputDrain(const fs::path& scratch, const planomat::ScriptRunner& runner) {
  std::string script =
      writeScript(scratch, "gigabyte.ps1", "[Console]::Out.Write('x' * 1073741824)\n");
  auto task = taskFor("gigabyte", script);
  resetPeak();
  long before = statusKiB("VmRSS");
  auto started = Clock::now();
  (void)runner.run(*task, Trigger::manual);
  double viaRunner = millisecondsOf(Clock::now() - started);
  long peak = statusKiB("VmHWM");
  started = Clock::now();
  spawnDirectly(script);
  double direct = millisecondsOf(Clock::now() - started);
  std::printf("output drain (1 GiB to standard output)\n");
  std::printf("  ScriptRunner::run %8.0f ms, posix_spawn + pipe %8.0f ms, ratio %.2f\n", viaRunner,
              direct, viaRunner / direct);
  std::printf("  peak RSS growth   %8ld KiB\n", peak - before);
}

}  // namespace

int main(int argc, char** argv) {
  std::string path =
      std::string(PLANOMAT_STANDIN_DIR) + ":" + (getenv("PATH") ? getenv("PATH") : "");
  setenv("PATH", path.c_str(), 1);
  std::string pattern = (fs::temp_directory_path() / "runner-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return 1;
  fs::path scratch = pattern;
  bool quick = argc > 1 && std::string(argv[1]) == "--quick";

  // The lateness of each scheduled run, from its entry and the due time it was armed for.
  std::vector<double> lateness;
  std::mutex latenessMutex;
  auto runner = std::make_shared<planomat::ScriptRunner>(planomat::realEnv(), "");
  runner->addObserver([&](const planomat::FinishedRun& run) {
    if (run.entry.Trigger != Trigger::scheduled || run.task.Name.rfind("tick", 0) != 0) return;
    planomat::TimePoint due = run.task.snapshot(planomat::TimePoint::now()).nextRun;
    std::lock_guard lock(latenessMutex);
    lateness.push_back(millisecondsOf(run.entry.Time.mono - due.mono));
  });

  benchMemoryOfSimultaneousRuns(scratch, *runner);
  benchRunOverhead(scratch, *runner);
  if (!quick) {
    std::printf("timer lateness: %d tasks x 1 s interval for %lld s, armed together\n", kTimerTasks,
                static_cast<long long>(kTimerSpan.count()));
    LoadFigures load = benchSchedulerLoad(scratch, runner, lateness, latenessMutex);
    printLateness("scheduler + ScriptRunner", load.lateness);
    printLateness("sleep_until + posix_spawn", plainTimerLoop((scratch / "tick.ps1").string()));
    std::printf("memory: the 50-task load, VmRSS growth %.1f MiB (target <= 10 MiB)\n",
                static_cast<double>(load.peakRssGrowthKiB) / 1024);
  }
  benchOutputDrain(scratch, *runner);
  fs::remove_all(scratch);
  return 0;
}
