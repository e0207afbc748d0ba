// The cost of a manual run beside a direct spawn, measured in one run:
//   - POST /api/run of a trivial script over a kept-alive loopback connection, the answer read;
//   - POST /api/cancel of the same idle task: the same guards and form, no run;
//   - ScriptRunner::run of the same task, which leaves HTTP out;
//   - posix_spawn of the stand-in with its merged output read from a pipe, then waitpid;
//   - at the end, the request without a run back to back, for the exchange's warm cost.
// The three alternate run by run, in rounds of 200 runs each; each figure is the median of the
// rounds' medians, after a warm-up. The server and both direct runs are on cores 8-11 (so are
// the scripts they start), the HTTP client on cores 12-14. Goal: the manual run <= 1.05x the
// direct spawn. The machine may be shared: compare the ratios of one run.

#include <fcntl.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/script_output.hpp"
#include "http/http_server.hpp"
#include "service/service.hpp"
#include "support/loopback_client.hpp"  // rawRequest
#include "support/raw_socket_posix.hpp"
#include "support/serving_server.hpp"
#include "support/test_service.hpp"
#include "web/router.hpp"

namespace planomat::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kServerCores[] = {8, 9, 10, 11};
constexpr int kLoadCores[] = {12, 13, 14};
constexpr unsigned kIoThreads = 4;
constexpr int kRunsPerRound = 200;
constexpr int kRounds = 5;
constexpr int kWarmUp = 30;
constexpr int kBackToBack = 5000;
const std::string kStandin = std::string(PLANOMAT_STANDIN_DIR) + "/pwsh";

double millisecondsOf(Clock::duration span) {
  return std::chrono::duration<double, std::milli>(span).count();
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Pins the calling thread; threads it starts later inherit the set.
template <std::size_t N>
void pinThisThread(const int (&cores)[N]) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int core : cores) CPU_SET(core, &set);
  if (::pthread_setaffinity_np(::pthread_self(), sizeof set, &set) != 0) {
    std::perror("pthread_setaffinity_np");
  }
}

// The peer: posix_spawn of the stand-in, its output read from a pipe into the runner's kind of
// buffer, then waitpid.
void spawnDirectly(const std::string& script) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(&actions, ends[1], STDERR_FILENO);
  ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<std::string> arguments = {kStandin, "-NoProfile", "-ExecutionPolicy",
                                        "Bypass", "-File",      script};
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int failed = ::posix_spawn(&pid, kStandin.c_str(), &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(ends[1]);
  ScriptOutput output;
  char buffer[65536];
  for (ssize_t got; (got = ::read(ends[0], buffer, sizeof buffer)) > 0;) {
    output.append({buffer, static_cast<std::size_t>(got)});
  }
  ::close(ends[0]);
  if (failed == 0) ::waitpid(pid, nullptr, 0);
}

// The HTTP client: blocking calls on a kept-alive socket, as lean as a load tool's, so that
// the figures are the server's. Reads one answer with a Content-Length; its status, or 0.
class LeanClient {
 public:
  explicit LeanClient(unsigned short port) : socket_(port) {
    int on = 1;
    ::setsockopt(socket_.descriptor(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (!socket_.connected()) std::perror("connect");
  }

  int exchange(const std::string& request) {
    if (!socket_.send(request)) return 0;
    std::string answer;
    char buffer[4096];
    for (;;) {
      std::size_t headerEnd = answer.find("\r\n\r\n");
      if (headerEnd != std::string::npos) {
        std::size_t at = answer.find("Content-Length: ");
        if (at == std::string::npos || at > headerEnd) return 0;
        std::size_t length = std::stoul(answer.substr(at + 16));
        if (answer.size() >= headerEnd + 4 + length) return std::stoi(answer.substr(9, 3));
      }
      ssize_t got = ::recv(socket_.descriptor(), buffer, sizeof buffer, 0);
      if (got <= 0) return 0;
      answer.append(buffer, static_cast<std::size_t>(got));
    }
  }

 private:
  testing::RawSocket socket_;
};

// Runs jobs one at a time on a thread of the server cores and times each there.
class ServerCoreThread {
 public:
  double time(std::function<void()> job) {
    return std::async(std::launch::async,
                      [&] {
                        pinThisThread(kServerCores);
                        auto started = Clock::now();
                        job();
                        return millisecondsOf(Clock::now() - started);
                      })
        .get();
  }
};

struct Figures {
  std::vector<double> manual, cancel, runner, direct;
};

int run() {
  std::string path =
      std::string(PLANOMAT_STANDIN_DIR) + ":" + (getenv("PATH") ? getenv("PATH") : "");
  ::setenv("PATH", path.c_str(), 1);
  fs::path scratch = fs::temp_directory_path() / ("manual-run-bench-" + std::to_string(::getpid()));
  fs::create_directories(scratch);
  std::string script = (scratch / "trivial.ps1").string();
  std::ofstream(script) << "Write-Output 'x'\n";

  testing::TestCredentials credentials;
  TaskPtr task = testing::makeTask("trivial", "trivial.ps1");
  testing::TestSetup setup{.credentials = credentials,
                           .tasks = std::vector<TaskPtr>{task},
                           .scriptsDir = scratch.string()};
  testing::TestService fixture(setup);
  Service& service = fixture.service;

  pinThisThread(kServerCores);  // the server's threads inherit the server cores
  testing::ServingServer serving;
  http::ServerSettings settings;
  settings.listen = "127.0.0.1:0";
  settings.ioThreads = kIoThreads;
  settings.handler = buildRouter(service);
  if (!serving.start(std::move(settings))) {
    std::fprintf(stderr, "the server did not start\n");
    return 1;
  }
  pinThisThread(kLoadCores);  // this thread is the client from here on

  LeanClient client(serving.port());
  std::string request = testing::rawRequest("POST", "/api/run", credentials.authorization(),
                                            "application/x-www-form-urlencoded",
                                            "name=trivial&csrf_token=" + credentials.token());
  std::string cancel = testing::rawRequest("POST", "/api/cancel", credentials.authorization(),
                                           "application/x-www-form-urlencoded",
                                           "name=trivial&csrf_token=" + credentials.token());
  ServerCoreThread serverCore;
  auto timedExchange = [&](const std::string& raw) {
    auto started = Clock::now();
    int status = client.exchange(raw);
    if (status != 200) std::printf("   (answered %d)\n", status);
    return millisecondsOf(Clock::now() - started);
  };
  auto manualRun = [&] { return timedExchange(request); };
  auto cancelRequest = [&] { return timedExchange(cancel); };
  auto runnerRun = [&] {
    return serverCore.time([&] { (void)service.runner->run(*task, Trigger::manual); });
  };
  auto directRun = [&] { return serverCore.time([&] { spawnDirectly(script); }); };

  std::printf(
      "manual run of a trivial script (Write-Output 'x') through the stand-in; server and direct "
      "runs on cores 8-11, HTTP client on 12-14; %d rounds of %d runs of each, interleaved\n",
      kRounds, kRunsPerRound);
  for (int i = 0; i < kWarmUp; ++i) {
    manualRun();
    cancelRequest();
    runnerRun();
    directRun();
  }
  Figures rounds;
  for (int round = 0; round < kRounds; ++round) {
    Figures runs;
    for (int i = 0; i < kRunsPerRound; ++i) {
      runs.manual.push_back(manualRun());
      runs.cancel.push_back(cancelRequest());
      runs.runner.push_back(runnerRun());
      runs.direct.push_back(directRun());
    }
    rounds.manual.push_back(median(runs.manual));
    rounds.cancel.push_back(median(runs.cancel));
    rounds.runner.push_back(median(runs.runner));
    rounds.direct.push_back(median(runs.direct));
    std::printf(
        "  round %d: /api/run %.3f ms, /api/cancel %.3f ms, ScriptRunner::run %.3f ms, "
        "posix_spawn %.3f ms\n",
        round + 1, rounds.manual.back(), rounds.cancel.back(), rounds.runner.back(),
        rounds.direct.back());
  }
  double manual = median(rounds.manual), runner = median(rounds.runner),
         direct = median(rounds.direct);
  std::printf("  POST /api/run          %8.3f ms  %.3fx (goal <= 1.05: %s)\n", manual,
              manual / direct, manual / direct <= 1.05 ? "met" : "NOT met");
  std::printf("  POST /api/cancel       %8.3f ms  (the same request without a run)\n",
              median(rounds.cancel));
  std::printf("  ScriptRunner::run      %8.3f ms  %.3fx\n", runner, runner / direct);
  std::printf("  posix_spawn + pipe     %8.3f ms\n", direct);
  std::printf("  HTTP and guards %.3f ms, run bookkeeping %.3f ms\n", manual - runner,
              runner - direct);
  // The same request back to back, its threads never idle in between: what the exchange costs
  // once nothing has to wake from a pause.
  std::vector<double> backToBack;
  for (int i = 0; i < kBackToBack; ++i) backToBack.push_back(cancelRequest());
  std::printf("  POST /api/cancel back to back (%d in a row): %.3f ms\n", kBackToBack,
              median(backToBack));
  (void)serving.stop();
  std::error_code ignored;
  fs::remove_all(scratch, ignored);
  return 0;
}

}  // namespace
}  // namespace planomat::bench

int main() { return planomat::bench::run(); }
