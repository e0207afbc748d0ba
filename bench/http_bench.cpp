// HTTP figures of the control API beside nginx serving files of the same size:
//   1. small requests: GET /api/logs for a task with a short history, 64 keep-alive clients;
//   2. the large document: 200 entries of 1 MiB output, fetched with curl, and the peak RSS;
//   3. the small-request load again with 2,000 idle keep-alive connections held open.
// wrk drives the load when installed, else a small client of our own; nginx and curl are
// optional and their figures are left out when missing (bench/http_bench.sh installs them).

#include <sys/resource.h>
#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "http/http_server.hpp"
#include "service/service.hpp"
#include "support/loopback_client.hpp"
#include "support/serving_server.hpp"
#include "support/test_service.hpp"
#include "web/router.hpp"
#include "web/status_document.hpp"

namespace planomat::bench {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kAuthorization = "Basic YWRtaW46Z2VoZWlt";  // admin:geheim
constexpr int kClients = 64;
constexpr auto kLoadDuration = 4s;
constexpr int kIdleConnections = 2000;
constexpr int kLargeEntries = 200;
constexpr std::size_t kLargeOutput = 1 << 20;

std::string shellOutput(const std::string& command) {
  std::string output;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char chunk[4096];
    while (std::size_t n = std::fread(chunk, 1, sizeof chunk, pipe)) output.append(chunk, n);
    ::pclose(pipe);
  }
  return output;
}

bool haveProgram(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

std::string nginxProgram() {
  if (haveProgram("nginx")) return "nginx";
  if (fs::exists("/usr/sbin/nginx")) return "/usr/sbin/nginx";
  return {};
}

unsigned short freePort() {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  return acceptor.local_endpoint().port();
}

// 2,000 idle connections need about 4,000 descriptors in the one process, both ends included;
// the usual soft limit is 1,024.
void raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  rlim_t wanted = std::min<rlim_t>(16384, limit.rlim_max);
  if (limit.rlim_cur >= wanted) return;
  limit.rlim_cur = wanted;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) std::perror("setrlimit RLIMIT_NOFILE");
}

double residentMiB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * 4096.0 / (1024.0 * 1024.0);
}

// ---- load ---------------------------------------------------------------------------------

struct LoadFigures {
  double requestsPerSecond = 0;
  double p99Milliseconds = 0;
  long errors = 0;
};

// One keep-alive client: requests back to back until the deadline, each latency recorded.
std::vector<double> clientLoop(unsigned short port, const std::string& request,
                               Clock::time_point deadline, long& errors) {
  std::vector<double> latencies;
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({asio::ip::address_v4::loopback(), port}, ec);
  if (ec) {
    ++errors;
    return latencies;
  }
  beast::flat_buffer buffer;
  while (Clock::now() < deadline) {
    auto start = Clock::now();
    asio::write(socket, asio::buffer(request), ec);
    beast::http::response<beast::http::string_body> response;
    if (!ec) beast::http::read(socket, buffer, response, ec);
    if (ec || response.result_int() != 200) {
      ++errors;
      break;
    }
    latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return latencies;
}

LoadFigures ownClientLoad(unsigned short port, std::string_view target) {
  std::string request = testing::rawRequest("GET", target, kAuthorization);
  auto start = Clock::now();
  auto deadline = start + kLoadDuration;
  std::vector<long> errors(kClients, 0);
  std::vector<std::future<std::vector<double>>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::async(std::launch::async, [&, i] {
      return clientLoop(port, request, deadline, errors[static_cast<std::size_t>(i)]);
    }));
  }
  std::vector<double> all;
  for (auto& client : clients) {
    std::vector<double> latencies = client.get();
    all.insert(all.end(), latencies.begin(), latencies.end());
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  LoadFigures figures;
  for (long e : errors) figures.errors += e;
  if (all.empty()) return figures;
  std::sort(all.begin(), all.end());
  figures.requestsPerSecond = static_cast<double>(all.size()) / seconds;
  figures.p99Milliseconds = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  return figures;
}

// wrk's latency texts: 812.00us, 1.20ms, 2.00s.
double wrkMilliseconds(const std::string& text) {
  double value = std::atof(text.c_str());
  if (text.ends_with("us")) return value / 1000.0;
  if (text.ends_with("ms")) return value;
  if (text.ends_with("s")) return value * 1000.0;
  return value;
}

LoadFigures wrkLoad(unsigned short port, std::string_view target) {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(kLoadDuration).count();
  std::string command = "wrk -t8 -c" + std::to_string(kClients) + " -d" + std::to_string(seconds) +
                        "s --latency -H 'Authorization: " + std::string(kAuthorization) +
                        "' 'http://127.0.0.1:" + std::to_string(port) + std::string(target) +
                        "' 2>&1";
  std::istringstream lines(shellOutput(command));
  LoadFigures figures;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string first, second;
    words >> first >> second;
    if (first == "99%") figures.p99Milliseconds = wrkMilliseconds(second);
    if (first == "Requests/sec:") figures.requestsPerSecond = std::atof(second.c_str());
    if (first == "Non-2xx") figures.errors += 1;
  }
  return figures;
}

LoadFigures smallLoad(unsigned short port, std::string_view target) {
  return haveProgram("wrk") ? wrkLoad(port, target) : ownClientLoad(port, target);
}

void printLoad(std::string_view who, const LoadFigures& figures) {
  std::printf("  %-30s %10.0f req/s   p99 %8.3f ms%s\n", std::string(who).c_str(),
              figures.requestsPerSecond, figures.p99Milliseconds,
              figures.errors ? "   (errors seen)" : "");
}

// ---- the service under test ------------------------------------------------------------------

TaskPtr makeTask(std::string name) {
  auto task = std::make_shared<Task>();
  task->Name = std::move(name);
  task->Path = "bench.ps1";
  return task;
}

std::string largeOutput(int seed) {
  std::string line = "Zeile " + std::to_string(seed) + ": Sicherung <ok> & weiter\r\n";
  std::string output;
  output.reserve(kLargeOutput);
  while (output.size() + line.size() <= kLargeOutput) output += line;
  output.resize(kLargeOutput, '.');
  return output;
}

class BenchService {
 public:
  explicit BenchService(const fs::path& dir) : configFile_((dir / "tasks.json").string()) {
    testing::TestCredentials credentials{
        .username = "admin", .password = "geheim", .csrfKey = "bench-secret"};
    LoadedConfig loaded = testing::testConfig(credentials);
    loaded.config.Tasks.emplace();
    small_ = makeTask("small");
    large_ = makeTask("large");
    for (const TaskPtr& task : {small_, large_}) {
      loaded.config.Tasks->push_back(task);
      loaded.tasksByName[task->Name] = task;
    }
    for (int i = 0; i < 3; ++i) {
      small_->appendLog(makeRunEntry(TimePoint::now(),
                                     i == 0 ? Trigger::manual : Trigger::scheduled,
                                     RunOutcome::success, 1234567ns, "Gestartet: ok\n"));
    }
    for (int i = 0; i < kLargeEntries; ++i) {
      large_->appendLog(makeRunEntry(TimePoint::now(), Trigger::scheduled, RunOutcome::success, 1s,
                                     largeOutput(i)));
    }
    service_ = std::make_unique<Service>(std::move(loaded), TimePoint::now(), configFile_);
  }

  std::optional<unsigned short> start() {
    http::ServerSettings settings;
    settings.listen = "127.0.0.1:0";
    settings.handler = buildRouter(*service_);
    if (!server_.start(std::move(settings))) {
      if (auto served = server_.stop(); !served) {
        std::fprintf(stderr, "serve: %s\n", served.error().message.c_str());
      }
      return std::nullopt;
    }
    return server_.port();
  }

  void stop() { (void)server_.stop(); }

  // The document of a task, as the service would send it, written to a file.
  void writeDocument(const TaskPtr& task, const fs::path& file) const {
    FileResponse response(file);
    writeStatusDocument(task->status(), response);
  }

  const TaskPtr& small() const { return small_; }
  const TaskPtr& large() const { return large_; }

 private:
  class FileResponse final : public http::ResponseWriter {
   public:
    explicit FileResponse(const fs::path& file) : out_(file, std::ios::binary) {}
    http::Headers& headers() override { return headers_; }
    void writeHeader(int) override { written_ = true; }
    void write(std::string_view data) override {
      written_ = true;
      out_.write(data.data(), static_cast<std::streamsize>(data.size()));
    }
    bool headerWritten() const override { return written_; }

   private:
    std::ofstream out_;
    http::Headers headers_;
    bool written_ = false;
  };

  ConfigFile configFile_;
  TaskPtr small_;
  TaskPtr large_;
  std::unique_ptr<Service> service_;
  testing::ServingServer server_;
};

// ---- nginx ----------------------------------------------------------------------------------

class Nginx {
 public:
  Nginx(std::string program, const fs::path& dir) : program_(std::move(program)), dir_(dir) {}

  std::optional<unsigned short> start() {
    port_ = freePort();
    fs::create_directories(dir_ / "tmp");
    std::ofstream(dir_ / "nginx.conf")
        << "worker_processes auto;\n"
        << "pid " << (dir_ / "nginx.pid").string() << ";\n"
        << "error_log " << (dir_ / "error.log").string() << ";\n"
        << "events { worker_connections 8192; }\n"
        << "http {\n  access_log off;\n  keepalive_requests 100000000;\n"
        << "  client_body_temp_path " << (dir_ / "tmp").string() << ";\n"
        << "  proxy_temp_path " << (dir_ / "tmp").string() << ";\n"
        << "  fastcgi_temp_path " << (dir_ / "tmp").string() << ";\n"
        << "  uwsgi_temp_path " << (dir_ / "tmp").string() << ";\n"
        << "  scgi_temp_path " << (dir_ / "tmp").string() << ";\n"
        << "  default_type application/json;\n"
        << "  server { listen 127.0.0.1:" << port_ << "; root " << (dir_ / "www").string()
        << "; }\n}\n";
    if (std::system(command("").c_str()) != 0) return std::nullopt;
    started_ = true;
    std::this_thread::sleep_for(200ms);
    return port_;
  }

  ~Nginx() {
    if (!started_) return;
    std::system(command(" -s stop").c_str());
    // The stop is only signalled; nginx removes its pid file as the last step of its exit, and
    // until then the folder cannot be removed.
    for (int i = 0; i < 250 && fs::exists(dir_ / "nginx.pid"); ++i) {
      std::this_thread::sleep_for(20ms);
    }
  }

 private:
  std::string command(const std::string& signal) const {
    return program_ + " -p '" + dir_.string() + "' -c '" + (dir_ / "nginx.conf").string() + "'" +
           signal + " 2>>'" + (dir_ / "error.log").string() + "'";
  }

  std::string program_;
  fs::path dir_;
  unsigned short port_ = 0;
  bool started_ = false;
};

// ---- the three measurements -----------------------------------------------------------------

void printRatio(std::string_view what, double ours, double theirs) {
  if (theirs > 0) std::printf("  %-30s %10.2f\n", std::string(what).c_str(), ours / theirs);
}

void benchSmallRequests(unsigned short port, std::optional<unsigned short> nginxPort) {
  std::printf("small requests: GET /api/logs (3-entry history), %d keep-alive clients, %llds, %s\n",
              kClients, static_cast<long long>(kLoadDuration.count()),
              haveProgram("wrk") ? "wrk" : "own client");
  LoadFigures ours = smallLoad(port, "/api/logs?name=small");
  printLoad("planomat", ours);
  if (!nginxPort) {
    std::printf("  nginx: not installed, no comparison\n");
    return;
  }
  LoadFigures theirs = smallLoad(*nginxPort, "/small.json");
  printLoad("nginx (static file, same size)", theirs);
  printRatio("ratio req/s planomat/nginx", ours.requestsPerSecond, theirs.requestsPerSecond);
  printRatio("ratio p99 planomat/nginx", ours.p99Milliseconds, theirs.p99Milliseconds);
}

struct FetchFigures {
  double seconds = 0;
  double bytes = 0;
};

// The best of three fetches with curl to /dev/null.
FetchFigures curlFetch(const std::string& url) {
  FetchFigures best;
  for (int i = 0; i < 3; ++i) {
    std::istringstream printed(
        shellOutput("curl -s -o /dev/null -u admin:geheim -w '%{time_total} "
                    "%{size_download}' '" +
                    url + "'"));
    FetchFigures fetch;
    printed >> fetch.seconds >> fetch.bytes;
    if (best.seconds == 0 || (fetch.seconds > 0 && fetch.seconds < best.seconds)) best = fetch;
  }
  return best;
}

void benchLargeDocument(unsigned short port, std::optional<unsigned short> nginxPort,
                        double documentMiB) {
  std::printf("large document: %d entries x 1 MiB output, %.1f MiB document, curl to /dev/null\n",
              kLargeEntries, documentMiB);
  if (!haveProgram("curl")) {
    std::printf("  curl: not installed, skipped\n");
    return;
  }
  double before = residentMiB();
  double peak = before;
  std::atomic<bool> fetching = true;
  std::thread sampler([&] {
    while (fetching) {
      peak = std::max(peak, residentMiB());
      std::this_thread::sleep_for(2ms);
    }
  });
  FetchFigures ours =
      curlFetch("http://127.0.0.1:" + std::to_string(port) + "/api/logs?name=large");
  fetching = false;
  sampler.join();
  std::printf("  %-30s %10.3f s   %8.1f MiB/s\n", "planomat", ours.seconds,
              ours.bytes / (1024.0 * 1024.0) / std::max(ours.seconds, 1e-9));
  double historyMiB =
      static_cast<double>(kLargeEntries) * static_cast<double>(kLargeOutput) / (1024.0 * 1024.0);
  std::printf("  %-30s %10.1f MiB before, %.1f MiB peak (+%.1f MiB) for a %.0f MiB history\n",
              "service RSS during the fetch", before, peak, peak - before, historyMiB);
  if (!nginxPort) {
    std::printf("  nginx: not installed, no comparison\n");
    return;
  }
  FetchFigures theirs = curlFetch("http://127.0.0.1:" + std::to_string(*nginxPort) + "/large.json");
  std::printf("  %-30s %10.3f s   %8.1f MiB/s\n", "nginx (static file, same size)", theirs.seconds,
              theirs.bytes / (1024.0 * 1024.0) / std::max(theirs.seconds, 1e-9));
  printRatio("ratio time planomat/nginx", ours.seconds, theirs.seconds);
}

// Connections that made one request and then stay open without a word.
std::vector<std::unique_ptr<asio::ip::tcp::socket>> openIdleConnections(asio::io_context& io,
                                                                        unsigned short port) {
  std::vector<std::unique_ptr<asio::ip::tcp::socket>> sockets;
  std::string request = testing::rawRequest("GET", "/api/logs?name=small", kAuthorization);
  for (int i = 0; i < kIdleConnections; ++i) {
    auto socket = std::make_unique<asio::ip::tcp::socket>(io);
    boost::system::error_code ec;
    socket->connect({asio::ip::address_v4::loopback(), port}, ec);
    if (!ec) asio::write(*socket, asio::buffer(request), ec);
    beast::flat_buffer buffer;
    beast::http::response<beast::http::string_body> response;
    if (!ec) beast::http::read(*socket, buffer, response, ec);
    if (ec) {
      std::printf("  opened only %d idle connections: %s\n", i, ec.message().c_str());
      break;
    }
    sockets.push_back(std::move(socket));
  }
  return sockets;
}

void benchIdleConnections(unsigned short port) {
  std::printf("idle connections: small-request load with and without %d idle keep-alive ones\n",
              kIdleConnections);
  LoadFigures without = smallLoad(port, "/api/logs?name=small");
  printLoad("without idle connections", without);
  asio::io_context io;
  auto idle = openIdleConnections(io, port);
  LoadFigures with = smallLoad(port, "/api/logs?name=small");
  printLoad("with " + std::to_string(idle.size()) + " idle connections", with);
  printRatio("ratio p99 with/without", with.p99Milliseconds, without.p99Milliseconds);
}

int run() {
  raiseDescriptorLimit();
  fs::path dir =
      fs::temp_directory_path() / ("planomat-http-bench-" + std::to_string(std::random_device()()));
  // What nginx serves from its www/ folder; the large document's size is printed as well.
  fs::path documents = dir / "nginx" / "www";
  fs::create_directories(documents);
  BenchService service(dir);
  std::optional<unsigned short> port = service.start();
  if (!port) {
    std::fprintf(stderr, "the service did not start listening\n");
    return 1;
  }
  service.writeDocument(service.small(), documents / "small.json");
  service.writeDocument(service.large(), documents / "large.json");
  double documentMiB =
      static_cast<double>(fs::file_size(documents / "large.json")) / (1024.0 * 1024.0);
  std::optional<Nginx> nginx;
  std::optional<unsigned short> nginxPort;
  if (std::string program = nginxProgram(); !program.empty()) {
    nginx.emplace(program, dir / "nginx");
    nginxPort = nginx->start();
  }

  benchSmallRequests(*port, nginxPort);
  benchLargeDocument(*port, nginxPort, documentMiB);
  benchIdleConnections(*port);

  nginx.reset();
  service.stop();
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return 0;
}

}  // namespace
}  // namespace planomat::bench

int main() { return planomat::bench::run(); }
