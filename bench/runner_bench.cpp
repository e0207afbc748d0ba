// Script execution figures: the cost of a run over a bare process start, and how fast and how
// flat a run drains a script that writes 1 GiB.

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "service/script_runner.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kRuns = 200;
const std::string kStandin = std::string(PLANOMAT_STANDIN_DIR) + "/pwsh";

double millisecondsSince(Clock::time_point started) {
  return std::chrono::duration<double, std::milli>(Clock::now() - started).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The peak resident set so far, in KiB.
long peakResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

std::string writeScript(const fs::path& directory, const std::string& name,
                        const std::string& content) {
  fs::path file = directory / name;
  std::ofstream(file) << content;
  return file.string();
}

// The stand-in started without the service, its output thrown away.
void runStandinDirectly(const std::string& script) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> arguments = {kStandin, "-NoProfile", "-ExecutionPolicy",
                                        "Bypass", "-File",      script};
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, kStandin.c_str(), &actions, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
  }
  posix_spawn_file_actions_destroy(&actions);
}

double timeRunTask(const std::string& script) {
  planomat::Task task;
  task.Path = script;
  static const planomat::ScriptRunner runner("");
  auto started = Clock::now();
  auto result = runner.run(task, planomat::Trigger::scheduled);
  double elapsed = millisecondsSince(started);
  if (!result) std::printf("  run failed: %s\n", result.error().message.c_str());
  return elapsed;
}

void benchRunOverhead(const fs::path& scratch) {
  std::string script = writeScript(scratch, "trivial.ps1", "Write-Output 'x'\n");
  std::vector<double> viaRunTask, direct;
  for (int i = 0; i < kRuns; ++i) viaRunTask.push_back(timeRunTask(script));
  for (int i = 0; i < kRuns; ++i) {
    auto started = Clock::now();
    runStandinDirectly(script);
    direct.push_back(millisecondsSince(started));
  }
  double runTaskMedian = median(viaRunTask), directMedian = median(direct);
  std::printf("run overhead (%d runs each)\n", kRuns);
  std::printf("  runTask median        %8.3f ms\n", runTaskMedian);
  std::printf("  posix_spawn median    %8.3f ms\n", directMedian);
  std::printf("  ratio                 %8.2f\n", runTaskMedian / directMedian);
}

void benchOutputDrain(const fs::path& scratch) {
  std::string script =
      writeScript(scratch, "gigabyte.ps1", "[Console]::Out.Write('x' * 1073741824)\n");
  long peakBefore = peakResidentKiB();
  double viaRunTask = timeRunTask(script);
  long peakAfter = peakResidentKiB();
  auto started = Clock::now();
  runStandinDirectly(script);
  double direct = millisecondsSince(started);
  std::printf("output drain (1 GiB to standard output)\n");
  std::printf("  runTask               %8.0f ms\n", viaRunTask);
  std::printf("  to /dev/null          %8.0f ms\n", direct);
  std::printf("  ratio                 %8.2f\n", viaRunTask / direct);
  std::printf("  peak RSS growth       %8ld KiB\n", peakAfter - peakBefore);
}

}  // namespace

int main() {
  std::string path =
      std::string(PLANOMAT_STANDIN_DIR) + ":" + (getenv("PATH") ? getenv("PATH") : "");
  setenv("PATH", path.c_str(), 1);
  std::string pattern = (fs::temp_directory_path() / "runner-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return 1;
  benchRunOverhead(pattern);
  benchOutputDrain(pattern);
  fs::remove_all(pattern);
  return 0;
}
