// What 1,000 open pages cost the service, the service in a child process of this program
// (`live_bench serve`) pinned with taskset to the server cores, the clients on other cores:
//   idle     no page open (after the rounds before it: threads they left are still parked);
//   streams  1,000 pages, each with its stream of GET /api/events open;
//   pollers  1,000 pages that instead each ask GET /api/status every 2 s (gzip, kept alive).
// 20 tasks with 30 runs each; one of them records a new run every second, as a task with a
// short interval does, so that every stream gets an event a second. For each kind the server's
// CPU (utime + stime from /proc/PID/stat, in % of one core) over a 5 s window after a 2 s
// warm-up, its VmRSS at the window's end and its VmHWM over the round (reset through
// /proc/PID/clear_refs before it), as medians of 5 interleaved rounds. Needs taskset and Linux.
// PLANOMAT_BENCH_FIRST_CORE moves the cores (default 8: the server on 8-11, the clients on 12-14).

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "http/http_server.hpp"
#include "server_process.hpp"
#include "service/service.hpp"
#include "support/serving_server.hpp"
#include "support/test_service.hpp"
#include "web/router.hpp"

namespace planomat::bench {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kPages = 1000;
constexpr int kTasks = 20;
constexpr int kRuns = 30;
constexpr int kRounds = 5;
constexpr auto kWarmUp = 2s;
constexpr auto kWindow = 5s;
constexpr auto kPollEvery = 2s;
constexpr unsigned kServerThreads = 4;
const std::string kAuthorization = testing::basic("admin:geheim");

int firstCore() {
  const char* text = std::getenv("PLANOMAT_BENCH_FIRST_CORE");
  return text ? std::atoi(text) : 8;
}

std::string serverCores() {
  return std::to_string(firstCore()) + "-" + std::to_string(firstCore() + 3);
}

void pinToLoadCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int core = firstCore() + 4; core <= firstCore() + 6; ++core) CPU_SET(core, &set);
  if (::sched_setaffinity(0, sizeof set, &set) != 0) std::perror("sched_setaffinity");
}

void raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// ---- the service, in the child --------------------------------------------------------------

RunEntry run(int i) {
  return makeRunEntry(TimePoint::now(), Trigger::scheduled,
                      i % 9 == 4 ? RunOutcome::error : RunOutcome::success,
                      std::chrono::milliseconds(200 + (i * 7919) % 5000), "erledigt\n");
}

int serve(const fs::path& dir) {
  raiseDescriptorLimit();
  testing::TestCredentials credentials{
      .username = "admin", .password = "geheim", .csrfKey = "bench-secret"};
  LoadedConfig loaded = testing::testConfig(credentials);
  std::vector<TaskPtr> tasks;
  for (int t = 0; t < kTasks; ++t) {
    TaskPtr task = testing::makeTask("Aufgabe " + std::to_string(t), "bench.ps1", "1h", true);
    for (int i = 0; i < kRuns; ++i) task->appendLog(run(i));
    loaded.tasksByName[task->Name] = task;
    tasks.push_back(task);
  }
  loaded.config.Tasks = tasks;
  ConfigFile file((dir / "tasks.json").string());
  Service service(realEnv(), std::move(loaded), file);
  testing::ServingServer server;
  http::ServerSettings settings;
  settings.listen = "127.0.0.1:0";
  settings.ioThreads = kServerThreads;
  settings.handler = buildRouter(service);
  if (!server.start(std::move(settings))) return 1;
  std::atomic<bool> serving = true;
  std::thread ticker([&] {
    for (int i = 0; serving; ++i) {
      tasks[0]->appendLog(run(i));
      std::this_thread::sleep_for(1s);
    }
  });
  std::printf("port %u\n", static_cast<unsigned>(server.port()));
  std::fflush(stdout);
  char byte;
  while (::read(STDIN_FILENO, &byte, 1) > 0) {
  }
  serving = false;
  ticker.join();
  std::_Exit(0);
}

int threadsOf(pid_t pid) { return static_cast<int>(statusMiB(pid, "Threads") * 1024.0); }

// utime + stime in seconds.
double cpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::atof(field.c_str());
    if (i == 15) break;
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// ---- the pages, in this process ---------------------------------------------------------------

// One page's connection: a stream read to its end, or a poller that asks, reads one whole
// answer (by its length or its chunks) and asks again after its period.
struct Page {
  int fd = -1;
  std::string in;
  Clock::time_point nextAsk{};
  bool awaiting = false;
  long answers = 0;
  long events = 0;
};

class Pages {
 public:
  Pages(unsigned short port, bool streams) : streams_(streams) {
    epoll_ = ::epoll_create1(0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    auto start = Clock::now();
    for (int i = 0; i < kPages; ++i) {
      Page page;
      page.fd = ::socket(AF_INET, SOCK_STREAM, 0);
      if (page.fd < 0 ||
          ::connect(page.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::perror("connect");
        break;
      }
      int one = 1;
      ::setsockopt(page.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ::fcntl(page.fd, F_SETFL, O_NONBLOCK);
      // Pollers spread their first question over the period, as pages opened at random would.
      page.nextAsk = start + (streams ? 0ms : kPollEvery * i / kPages);
      pages_.push_back(std::move(page));
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.u32 = static_cast<std::uint32_t>(pages_.size() - 1);
      ::epoll_ctl(epoll_, EPOLL_CTL_ADD, pages_.back().fd, &event);
    }
    if (streams_) {
      for (Page& page : pages_) ask(page, "/api/events");
    }
  }
  ~Pages() {
    for (Page& page : pages_) ::close(page.fd);
    ::close(epoll_);
  }

  // Serves the pages' side until `until`.
  void runUntil(Clock::time_point until) {
    epoll_event events[256];
    while (Clock::now() < until) {
      if (!streams_) askDue();
      int count = ::epoll_wait(epoll_, events, 256, 10);
      for (int i = 0; i < count; ++i) read(pages_[events[i].data.u32]);
    }
  }

  long answers() const {
    long total = 0;
    for (const Page& page : pages_) total += streams_ ? page.events : page.answers;
    return total;
  }
  std::size_t open() const { return pages_.size(); }

 private:
  void ask(Page& page, std::string_view target) {
    std::string request = "GET " + std::string(target) +
                          " HTTP/1.1\r\nHost: bench\r\nAuthorization: " + kAuthorization +
                          "\r\nAccept-Encoding: gzip\r\n\r\n";
    if (::send(page.fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) std::perror("send");
    page.awaiting = true;
  }

  void askDue() {
    auto now = Clock::now();
    for (Page& page : pages_) {
      if (page.awaiting || now < page.nextAsk) continue;
      ask(page, "/api/status");
      page.nextAsk = now + kPollEvery;
    }
  }

  void read(Page& page) {
    char chunk[65536];
    while (true) {
      ssize_t got = ::recv(page.fd, chunk, sizeof chunk, 0);
      if (got <= 0) break;
      if (streams_) {
        std::string_view data(chunk, static_cast<std::size_t>(got));
        for (std::size_t at = data.find("event: "); at != std::string_view::npos;
             at = data.find("event: ", at + 1)) {
          ++page.events;
        }
        continue;
      }
      page.in.append(chunk, static_cast<std::size_t>(got));
      if (whole(page.in)) {
        page.in.clear();
        page.awaiting = false;
        ++page.answers;
      }
    }
  }

  // Whether the text holds one whole answer: by its Content-Length or its last chunk.
  static bool whole(const std::string& text) {
    std::size_t end = text.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    std::string_view head(text.data(), end);
    if (auto at = head.find("Content-Length: "); at != std::string_view::npos) {
      return text.size() >= end + 4 + std::strtoul(head.data() + at + 16, nullptr, 10);
    }
    return text.ends_with("\r\n0\r\n\r\n");
  }

  bool streams_;
  int epoll_ = -1;
  std::vector<Page> pages_;
};

// Sets VmHWM back to the current VmRSS, so that each kind's peak is its own.
void resetPeak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

struct Figures {
  std::vector<double> cpu, rss, peak, rate;
  int threads = 0;
};

void measure(const ServerProcess& server, int kind, Figures& figures) {
  resetPeak(server.pid());
  std::unique_ptr<Pages> pages;
  if (kind > 0) pages = std::make_unique<Pages>(server.port(), kind == 1);
  auto warm = Clock::now() + kWarmUp;
  if (pages)
    pages->runUntil(warm);
  else
    std::this_thread::sleep_until(warm);
  double cpu = cpuSeconds(server.pid());
  long answers = pages ? pages->answers() : 0;
  auto start = Clock::now();
  if (pages)
    pages->runUntil(start + kWindow);
  else
    std::this_thread::sleep_until(start + kWindow);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  figures.cpu.push_back(100.0 * (cpuSeconds(server.pid()) - cpu) / seconds);
  figures.rss.push_back(statusMiB(server.pid(), "VmRSS"));
  figures.peak.push_back(statusMiB(server.pid(), "VmHWM"));
  figures.rate.push_back(pages ? static_cast<double>(pages->answers() - answers) / seconds : 0);
  figures.threads = std::max(figures.threads, threadsOf(server.pid()));
  if (pages && pages->open() != static_cast<std::size_t>(kPages)) {
    std::printf("  only %zu pages connected\n", pages->open());
  }
  pages.reset();
  std::this_thread::sleep_for(1500ms);  // the streams' handlers notice at the next event
}

int run(const std::string& self) {
  raiseDescriptorLimit();
  pinToLoadCores();
  fs::path dir = fs::temp_directory_path() / ("planomat-live-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::printf("%d pages, %d tasks with %d runs, one new run a second; server on cores %s\n", kPages,
              kTasks, kRuns, serverCores().c_str());
  {
    ServerProcess server(serverCores(), self, {"serve", dir.string()});
    if (server.port() == 0) {
      std::printf("the server did not start\n");
      return 1;
    }
    std::this_thread::sleep_for(1s);
    std::printf("before any page: VmRSS %.1f MiB, %d threads\n", statusMiB(server.pid(), "VmRSS"),
                threadsOf(server.pid()));
    const char* names[] = {"idle", "streams", "pollers"};
    Figures figures[3];
    for (int round = 0; round < kRounds; ++round) {
      for (int kind = 0; kind < 3; ++kind) measure(server, kind, figures[kind]);
    }
    std::printf("%-8s %8s %10s %10s %11s %8s\n", "pages", "CPU %", "VmRSS MiB", "VmHWM MiB",
                "answers/s", "threads");
    for (int kind = 0; kind < 3; ++kind) {
      std::printf("%-8s %8.1f %10.1f %10.1f %11.0f %8d\n", names[kind], median(figures[kind].cpu),
                  median(figures[kind].rss), median(figures[kind].peak), median(figures[kind].rate),
                  figures[kind].threads);
    }
    std::printf(
        "VmHWM: the peak of the round, connecting included; answers/s: events received "
        "by the streams, answers by the pollers\n");
  }
  fs::remove_all(dir);
  return 0;
}

}  // namespace
}  // namespace planomat::bench

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "serve") return planomat::bench::serve(argv[2]);
  return planomat::bench::run(std::filesystem::canonical("/proc/self/exe").string());
}
