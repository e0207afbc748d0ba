// Live output under readers: 1 GiB goes through a pipe (a feeder on core 4 writes it) and the
// run's output reader on core 0 reads it in 64 KiB pieces into the run's output buffer, as a
// script's output does, while 0, 5 or 50 readers on cores 1-3 (all counted from
// PLANOMAT_BENCH_FIRST_CORE, 0 unless set) take the page's live output (the
// repaired text, made once for the readers of the same moment) in a tight loop, then again
// copying each text once as its sending does. The peer is the buffer as it was before: one
// string whose snapshot is copied under the lock the writer needs, then repaired by each
// reader. Printed per reader count:
// the writer's time (median of 5 interleaved rounds, after a warm-up) and its ratio to no
// readers, the writer thread's own CPU time, the snapshots taken, and the process CPU per
// snapshot.

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.hpp"
#include "core/script_output.hpp"
#include "web/live_output.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kPiece = 64 * 1024;
std::size_t kTotal = std::size_t{1} << 30;  // argv[1] in MiB
constexpr int kRounds = 5;
// The first of the five cores the bench uses (PLANOMAT_BENCH_FIRST_CORE), so that it can keep
// away from cores that others use.
unsigned firstCore = 0;

void pinTo(unsigned core) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET((firstCore + core) % std::max(1u, std::thread::hardware_concurrency()), &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The buffer as it was: a snapshot copies the kept bytes under the writer's lock.
class CopyUnderLock {
 public:
  void append(std::string_view bytes) {
    planomat::MutexLock lock(mutex_);
    bytes_.append(bytes.substr(0, planomat::kOutputLimit - bytes_.size()));
  }
  std::string snapshot() const {
    planomat::MutexLock lock(mutex_);
    return bytes_;
  }

 private:
  mutable planomat::Mutex mutex_;
  std::string bytes_;
};

using Text = std::shared_ptr<const std::string>;

// As the route does it: the repaired text that the readers of the same moment share, which the
// route then writes to the socket straight from that buffer.
std::string repairedAsUtf8(std::string_view kept) { return planomat::liveOutputText(kept); }
Text liveText(planomat::ScriptOutput& output) { return output.shared(repairedAsUtf8).text; }
// As the route did it before: the bytes copied under the writer's lock, then repaired.
Text liveText(CopyUnderLock& output) {
  return std::make_shared<const std::string>(planomat::liveOutputText(output.snapshot()));
}

// With `sending`, each reader also copies every text once into a buffer of its own, standing in
// for the kernel's copy into the socket that the route's write makes.
bool sending = false;

// The calling thread's own CPU time: on a machine that others load too, it tells what the
// readers cost the writer apart from the time it waited for a core.
double threadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

struct Round {
  double writerSeconds = 0;
  double writerCpuSeconds = 0;
  long snapshots = 0;
  double cpuPerSnapshotUs = 0;
};

template <typename Buffer>
Round runRound(int readers) {
  Buffer output;
  std::atomic<bool> done = false;
  std::atomic<long> snapshots = 0;
  std::vector<std::jthread> threads;
  for (int r = 0; r < readers; ++r) {
    threads.emplace_back([&, r] {
      pinTo(1 + static_cast<unsigned>(r) % 3);
      std::string sent;
      while (!done.load(std::memory_order_relaxed)) {
        Text text = liveText(output);
        if (sending) sent.assign(*text);
        if (!text->empty()) snapshots.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  int pipe[2];
  if (::pipe(pipe) != 0) std::abort();
  double cpuBefore = cpuSeconds();
  auto start = Clock::now();
  std::jthread feeder([&] {
    pinTo(4);
    const std::string piece(kPiece, 'x');
    for (std::size_t fed = 0; fed < kTotal;) {
      ssize_t wrote = ::write(pipe[1], piece.data(), piece.size());
      if (wrote <= 0) break;
      fed += static_cast<std::size_t>(wrote);
    }
    ::close(pipe[1]);
  });
  double writerCpu = 0;
  std::jthread writer([&] {
    pinTo(0);
    double cpuStart = threadCpuSeconds();
    std::string piece(kPiece, '\0');
    for (;;) {
      ssize_t got = ::read(pipe[0], piece.data(), piece.size());
      if (got <= 0) break;
      output.append(std::string_view(piece.data(), static_cast<std::size_t>(got)));
    }
    writerCpu = threadCpuSeconds() - cpuStart;
  });
  writer.join();
  feeder.join();
  ::close(pipe[0]);
  double writerSeconds = std::chrono::duration<double>(Clock::now() - start).count();
  done = true;
  threads.clear();
  double cpu = cpuSeconds() - cpuBefore;
  long taken = snapshots.load();
  return Round{writerSeconds, writerCpu, taken,
               taken > 0 ? cpu / static_cast<double>(taken) * 1e6 : 0};
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

struct Series {
  std::vector<double> seconds, cpu, perSnapshot, taken;
};

void print(const char* name, const int (&counts)[3], Series (&series)[3]) {
  double alone = median(series[0].seconds);
  std::printf("%s\n", name);
  for (int c = 0; c < 3; ++c) {
    std::printf(
        "  %2d readers: writer %.3f s (%.2fx of none), its CPU %.3f s, %.0f snapshots, %.1f us "
        "CPU each\n",
        counts[c], median(series[c].seconds), median(series[c].seconds) / alone,
        median(series[c].cpu), median(series[c].taken), median(series[c].perSnapshot));
  }
}

void add(Series& series, const Round& result) {
  series.seconds.push_back(result.writerSeconds);
  series.cpu.push_back(result.writerCpuSeconds);
  series.perSnapshot.push_back(result.cpuPerSnapshotUs);
  series.taken.push_back(static_cast<double>(result.snapshots));
}

}  // namespace

// output_bench [MiB [peer]]: the peer, which the readers slow down a hundredfold, is measured
// only when asked, as it takes minutes at 1 GiB.
int main(int argc, char** argv) {
  if (argc > 1) kTotal = std::strtoull(argv[1], nullptr, 10) << 20;
  if (const char* first = std::getenv("PLANOMAT_BENCH_FIRST_CORE")) {
    firstCore = static_cast<unsigned>(std::strtoul(first, nullptr, 10));
  }
  const bool withPeer = argc > 2 && std::string(argv[2]) == "peer";
  const int counts[] = {0, 5, 50};
  (void)runRound<planomat::ScriptOutput>(5);  // warm-up
  if (withPeer) (void)runRound<CopyUnderLock>(5);
  Series shared[3], sent[3], copied[3];
  for (int round = 0; round < kRounds; ++round) {
    for (int c = 0; c < 3; ++c) {
      sending = false;
      add(shared[c], runRound<planomat::ScriptOutput>(counts[c]));
      sending = true;
      add(sent[c], runRound<planomat::ScriptOutput>(counts[c]));
      sending = false;
      if (withPeer) add(copied[c], runRound<CopyUnderLock>(counts[c]));
    }
  }
  std::printf("live output: %zu MiB through a pipe in 64 KiB pieces, medians of %d rounds\n",
              kTotal >> 20, kRounds);
  print(" ScriptOutput (pieces, one repaired text shared by the readers of a moment):", counts,
        shared);
  print(" the same, each text also copied once by its reader, as sending it does:", counts, sent);
  if (withPeer) print(" peer: one string copied under the lock:", counts, copied);
}
