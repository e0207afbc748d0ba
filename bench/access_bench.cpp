// The cost of access control over real HTTP, the service in a child process of this program
// (`access_bench serve plain|hashed DIR`) pinned with taskset to the server cores, the load on
// other cores:
//   1. small requests (GET /api/logs, 3-entry history) with the seed's plain password against
//      an Argon2id one, remembered after the first login: wrk, interleaved rounds (goal >= 0.9x);
//   2. the right password's latency on a kept-alive connection while 32 clients flood wrong
//      passwords, each from a new loopback address so that the throttle never steps in and each
//      one costs a full hash as far as the gate lets it (goal p99 <= 10 ms), in rounds
//      interleaved with rounds without the flood;
//   3. wrong passwords from 100,000 loopback addresses: the server's RSS (/proc/PID/status)
//      after half of them and after all, which stays flat once the throttle's table is full.
// Each figure is the median of 5 rounds after a warm-up. Needs wrk and taskset, and Linux,
// which answers on all of 127/8. Arguments: the numbers of the measurements to make; none: all.

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "access/password_hash.hpp"
#include "http/http_server.hpp"
#include "server_process.hpp"
#include "service/service.hpp"
#include "support/loopback_client.hpp"
#include "support/loopback_source_posix.hpp"
#include "support/serving_server.hpp"
#include "support/test_service.hpp"
#include "web/router.hpp"

namespace planomat::bench {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kServerCores = "8-11";
constexpr unsigned kServerThreads = 4;
constexpr const char* kLoadCores = "12-14";
constexpr int kRounds = 5;
constexpr int kFlooders = 32;
constexpr int kAddresses = 100000;
constexpr int kAddressClients = 8;
const std::string kRight = testing::basic("admin:geheim");
const std::string kWrong = testing::basic("admin:falsch");

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double percentile(std::vector<double> values, double share) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(share * values.size()))];
}

std::string shellOutput(const std::string& command) {
  std::string output;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char chunk[4096];
    while (std::size_t n = std::fread(chunk, 1, sizeof chunk, pipe)) output.append(chunk, n);
    ::pclose(pipe);
  }
  return output;
}

// Pins this process's threads (the load) to the load cores.
void pinToLoadCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int core = 12; core <= 14; ++core) CPU_SET(core, &set);
  if (::sched_setaffinity(0, sizeof set, &set) != 0) std::perror("sched_setaffinity");
}

// ---- the service, in the child --------------------------------------------------------------

int serve(bool hashed, const fs::path& dir) {
  testing::TestCredentials credentials{
      .username = "admin", .password = "geheim", .csrfKey = "bench-secret"};
  if (hashed) credentials.password = access::hashPassword("geheim").value();
  LoadedConfig loaded = testing::testConfig(credentials);
  auto task = std::make_shared<Task>();
  task->Name = "small";
  task->Path = "bench.ps1";
  for (int i = 0; i < 3; ++i) {
    task->appendLog(makeRunEntry(TimePoint::now(), Trigger::scheduled, RunOutcome::success,
                                 1234567ns, "Gestartet: ok\n"));
  }
  loaded.config.Tasks.emplace({task});
  loaded.tasksByName[task->Name] = task;
  ConfigFile file((dir / "tasks.json").string());
  Service service(realEnv(), std::move(loaded), file);
  testing::ServingServer server;
  http::ServerSettings settings;
  settings.listen = "127.0.0.1:0";
  settings.ioThreads = kServerThreads;
  settings.handler = buildRouter(service);
  if (!server.start(std::move(settings))) return 1;
  std::printf("port %u\n", static_cast<unsigned>(server.port()));
  std::fflush(stdout);
  char byte;
  while (::read(STDIN_FILENO, &byte, 1) > 0) {
  }
  std::_Exit(0);
}

// ---- 1. small requests ------------------------------------------------------------------------

double wrkRate(unsigned short port, int seconds) {
  std::string command = std::string("taskset -c ") + kLoadCores + " wrk -t3 -c64 -d" +
                        std::to_string(seconds) + "s -H 'Authorization: " + kRight +
                        "' 'http://127.0.0.1:" + std::to_string(port) +
                        "/api/logs?name=small' 2>&1";
  std::istringstream lines(shellOutput(command));
  double rate = 0;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string first, second;
    words >> first >> second;
    if (first == "Requests/sec:") rate = std::atof(second.c_str());
    if (first == "Non-2xx") std::printf("   (wrk saw non-2xx answers)\n");
  }
  return rate;
}

void benchSmall(const ServerProcess& plain, const ServerProcess& hashed) {
  std::printf(
      "1. GET /api/logs, 64 keep-alive clients (wrk -t3 on cores %s), median of %d interleaved "
      "rounds of 3 s\n",
      kLoadCores, kRounds);
  // The hashed server's first login, which it remembers; then the warm-up.
  testing::LoopbackClient(hashed.port(), 10s)
      .exchange(testing::rawRequest("GET", "/api/logs?name=small", kRight));
  wrkRate(plain.port(), 1);
  wrkRate(hashed.port(), 1);
  std::vector<double> plainRates, hashedRates;
  for (int round = 0; round < kRounds; ++round) {
    plainRates.push_back(wrkRate(plain.port(), 3));
    hashedRates.push_back(wrkRate(hashed.port(), 3));
  }
  double p = median(plainRates), h = median(hashedRates);
  std::printf("   plain password:    %9.0f req/s\n", p);
  std::printf("   Argon2id password: %9.0f req/s   ratio %.2f (goal >= 0.9: %s)\n", h, h / p,
              h / p >= 0.9 ? "met" : "NOT met");
}

// ---- 2. the flood -----------------------------------------------------------------------------

struct FloodRound {
  std::vector<double> latencies;  // ms, the right password's
  long wrong = 0;
  long busy = 0;  // answered 503
};

FloodRound floodRound(unsigned short port, bool flood, int& nextAddress) {
  FloodRound round;
  std::atomic<bool> stop{false};
  std::atomic<long> wrong{0}, busy{0};
  std::atomic<int> address{nextAddress};
  std::vector<std::thread> flooders;
  for (int t = 0; flood && t < kFlooders; ++t) {
    flooders.emplace_back([&] {
      while (!stop) {
        int status = testing::statusFrom(port, testing::loopbackSource(address++), kWrong);
        ++wrong;
        if (status == 503) ++busy;
      }
    });
  }
  testing::LoopbackClient client(port, 10s);
  std::string request = testing::rawRequest("GET", "/api/logs?name=small", kRight);
  auto until = Clock::now() + 3s;
  while (Clock::now() < until) {
    auto start = Clock::now();
    auto response = client.exchange(request);
    if (response.status != 200) std::printf("   (right password answered %d)\n", response.status);
    round.latencies.push_back(
        std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    std::this_thread::sleep_for(2ms);
  }
  stop = true;
  for (auto& thread : flooders) thread.join();
  nextAddress = address;
  round.wrong = wrong;
  round.busy = busy;
  return round;
}

void benchFlood(const ServerProcess& hashed) {
  std::printf(
      "2. the right password (remembered) on a keep-alive connection every 2 ms, with and without "
      "%d clients flooding wrong passwords from new loopback addresses; rounds of 3 s, "
      "interleaved, median of %d\n",
      kFlooders, kRounds);
  // The first login, which the server then remembers, before any flood can turn it away.
  testing::LoopbackClient(hashed.port(), 10s)
      .exchange(testing::rawRequest("GET", "/api/logs?name=small", kRight));
  int nextAddress = 0;
  (void)floodRound(hashed.port(), true, nextAddress);  // warm-up
  std::vector<double> quietP99, floodP50, floodP99;
  double wrongPerSecond = 0, busyShare = 0;
  for (int round = 0; round < kRounds; ++round) {
    FloodRound quiet = floodRound(hashed.port(), false, nextAddress);
    quietP99.push_back(percentile(quiet.latencies, 0.99));
    FloodRound flood = floodRound(hashed.port(), true, nextAddress);
    floodP50.push_back(percentile(flood.latencies, 0.5));
    floodP99.push_back(percentile(flood.latencies, 0.99));
    wrongPerSecond += static_cast<double>(flood.wrong) / 3.0 / kRounds;
    busyShare +=
        static_cast<double>(flood.busy) / static_cast<double>(std::max(1L, flood.wrong)) / kRounds;
  }
  std::printf("   without flood: p99 %.3f ms\n", median(quietP99));
  std::printf(
      "   during flood:  p50 %.3f ms, p99 %.3f ms (goal <= 10 ms: %s); %.0f wrong passwords/s "
      "answered, %.0f%% of them 503\n",
      median(floodP50), median(floodP99), median(floodP99) <= 10 ? "met" : "NOT met",
      wrongPerSecond, 100 * busyShare);
}

// ---- 3. many addresses ------------------------------------------------------------------------

void failFrom(unsigned short port, int first, int last) {
  std::vector<std::thread> clients;
  for (int c = 0; c < kAddressClients; ++c) {
    clients.emplace_back([=] {
      for (int n = first + c; n < last; n += kAddressClients) {
        (void)testing::statusFrom(port, testing::loopbackSource(n), kWrong);
      }
    });
  }
  for (auto& client : clients) client.join();
}

void benchAddresses(const std::string& self, const fs::path& dir) {
  std::printf("3. wrong passwords from %d loopback addresses, one connection each (%d clients)\n",
              kAddresses, kAddressClients);
  std::vector<double> half, full, peak;
  for (int round = 0; round < kRounds; ++round) {
    ServerProcess server(kServerCores, self, {"serve", "plain", dir.string()});
    // Warm-up: the first connections grow the server's pools, which the table is not.
    failFrom(server.port(), 1000000, 1000000 + 200);
    double before = server.rssMiB();
    failFrom(server.port(), 0, kAddresses / 2);
    half.push_back(server.rssMiB() - before);
    failFrom(server.port(), kAddresses / 2, kAddresses);
    full.push_back(server.rssMiB() - before);
    peak.push_back(server.peakMiB());
  }
  std::printf(
      "   RSS growth after %d addresses +%.1f MiB, after %d +%.1f MiB (peak VmHWM %.1f MiB); "
      "bounded: %s\n",
      kAddresses / 2, median(half), kAddresses, median(full), median(peak),
      median(full) - median(half) <= 2 ? "met" : "NOT met");
}

// The measurements asked for by number on the command line ("1" or "2 3"); all without any.
std::vector<bool> chosenMeasurements(int argc, char** argv) {
  std::vector<bool> chosen(4, argc <= 1);
  for (int i = 1; i < argc; ++i) {
    int number = std::atoi(argv[i]);
    if (number >= 1 && number <= 3) chosen[static_cast<std::size_t>(number)] = true;
  }
  return chosen;
}

int run(const std::string& self, const std::vector<bool>& chosen) {
  if (std::system("command -v wrk >/dev/null && command -v taskset >/dev/null") != 0) {
    std::fprintf(stderr, "wrk and taskset are needed (bench/http_bench.sh installs them)\n");
    return 1;
  }
  pinToLoadCores();
  fs::path dir = fs::temp_directory_path() /
                 ("planomat-access-bench-" + std::to_string(std::random_device()()));
  fs::create_directories(dir);
  std::printf(
      "servers on cores %s (%u I/O threads), load on cores %s; the machine is shared, so the "
      "figures are noisy: compare the ratios\n",
      kServerCores, kServerThreads, kLoadCores);
  {
    ServerProcess plain(kServerCores, self, {"serve", "plain", dir.string()});
    ServerProcess hashed(kServerCores, self, {"serve", "hashed", dir.string()});
    if (plain.port() == 0 || hashed.port() == 0) {
      std::fprintf(stderr, "the service did not start\n");
      return 1;
    }
    if (chosen[1]) benchSmall(plain, hashed);
    if (chosen[2]) benchFlood(hashed);
  }
  if (chosen[3]) benchAddresses(self, dir);
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return 0;
}

}  // namespace
}  // namespace planomat::bench

int main(int argc, char** argv) {
  std::string self = std::filesystem::canonical("/proc/self/exe").string();
  if (argc == 4 && std::string_view(argv[1]) == "serve") {
    return planomat::bench::serve(std::string_view(argv[2]) == "hashed", argv[3]);
  }
  return planomat::bench::run(self, planomat::bench::chosenMeasurements(argc, argv));
}
