// Live output under readers: a writer appends 1 GiB to a run's output buffer in the pieces a
// pipe read gives (64 KiB), as the run's output reader does, while 0, 5 or 50 readers take
// the page's live output (the shared text, then the UTF-8 repair) in a tight loop. The writer
// runs on core 0, the readers on the cores after it, so that only the buffer's lock joins them.
// Printed per reader count: the writer's time (median of 5 interleaved rounds, after a warm-up)
// and its ratio to no readers, the snapshots taken, and the process CPU per snapshot.

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "core/script_output.hpp"
#include "web/live_output.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kPiece = 64 * 1024;
constexpr std::size_t kTotal = std::size_t{1} << 30;
constexpr int kRounds = 5;

void pinTo(unsigned core) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(core % std::max(1u, std::thread::hardware_concurrency()), &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Round {
  double writerSeconds = 0;
  long snapshots = 0;
  double cpuPerSnapshotUs = 0;
};

Round runRound(int readers) {
  planomat::ScriptOutput output;
  std::atomic<bool> done = false;
  std::atomic<long> snapshots = 0;
  std::vector<std::jthread> threads;
  for (int r = 0; r < readers; ++r) {
    threads.emplace_back([&, r] {
      pinTo(1 + static_cast<unsigned>(r) % 3);
      while (!done.load(std::memory_order_relaxed)) {
        auto shared = output.shared();
        std::string text = planomat::liveOutputText(*shared.text);
        if (!text.empty()) snapshots.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  const std::string piece(kPiece, 'x');
  double cpuBefore = cpuSeconds();
  auto start = Clock::now();
  std::jthread writer([&] {
    pinTo(0);
    for (std::size_t written = 0; written < kTotal; written += kPiece) output.append(piece);
  });
  writer.join();
  double writerSeconds = std::chrono::duration<double>(Clock::now() - start).count();
  done = true;
  threads.clear();
  double cpu = cpuSeconds() - cpuBefore;
  long taken = snapshots.load();
  return Round{writerSeconds, taken, taken > 0 ? cpu / static_cast<double>(taken) * 1e6 : 0};
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main() {
  const int counts[] = {0, 5, 50};
  (void)runRound(5);  // warm-up
  std::vector<double> seconds[3], perSnapshot[3], taken[3];
  for (int round = 0; round < kRounds; ++round) {
    for (int c = 0; c < 3; ++c) {
      Round result = runRound(counts[c]);
      seconds[c].push_back(result.writerSeconds);
      perSnapshot[c].push_back(result.cpuPerSnapshotUs);
      taken[c].push_back(static_cast<double>(result.snapshots));
    }
  }
  double alone = median(seconds[0]);
  std::printf("live output: writer of 1 GiB in 64 KiB pieces, medians of %d rounds\n", kRounds);
  for (int c = 0; c < 3; ++c) {
    std::printf("  %2d readers: writer %.3f s (%.2fx of none), %.0f snapshots, %.1f us CPU each\n",
                counts[c], median(seconds[c]), median(seconds[c]) / alone, median(taken[c]),
                median(perSnapshot[c]));
  }
}
