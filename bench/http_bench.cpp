// HTTP figures of the service beside nginx, each as a ratio measured in one run:
//   1. 10,000 idle keep-alive connections after one request each: RSS growth and threads;
//   2. GET /api/logs for a short history, 64 keep-alive clients: request rate and p99;
//   3. the large document (200 runs of 1 MiB output): fetch time and peak RSS;
//   4. 5,000 connections at once with the descriptor limit at 1,024: survival, then answers;
//   5. 200 connections that each sent a 1 MiB header and stay open: RSS growth;
//   6. over TLS, 2,000 idle keep-alive connections after one request each: RSS growth;
//   7. over TLS, GET /api/logs with keep-alive: request rate and p99;
//   8. over TLS, one request per connection: full handshakes per second.
//   9. the page and /metrics of 1,000 tasks after one run each: fetch time (p50, p90, the
//      least), plain and with gzip, and the bytes on the wire, beside nginx over the same bytes
//      (gzip at its level 1).
// Measurement 2 runs at 16, 64 and 256 connections.
// The TLS figures compare with nginx serving the same file with the same certificate (P-256).
// The service runs as a child process of this program (`http_bench serve`), pinned with taskset
// to the same cores as nginx, whose worker count equals the service's I/O threads and which
// checks Basic Auth too; wrk and curl run on other cores. Each load figure is the median of
// interleaved rounds after a warm-up; memory comes from /proc/<pid>/status of the server.
// bench/http_bench.sh installs wrk, nginx and curl.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "http/http_server.hpp"
#include "platform/platform.hpp"
#include "platform/tls.hpp"
#include "server_process.hpp"
#include "service/service.hpp"
#include "support/fake_http.hpp"
#include "support/loopback_client.hpp"
#include "support/serving_server.hpp"
#include "support/test_service.hpp"
#include "web/metrics_document.hpp"
#include "web/page.hpp"
#include "web/router.hpp"
#include "web/status_document.hpp"

namespace planomat::bench {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tcp = asio::ip::tcp;

constexpr std::string_view kAuthorization = "Basic YWRtaW46Z2VoZWlt";  // admin:geheim
constexpr int kClientCounts[] = {16, 64, 256};
// The keep-alive clients of the TLS load figures.
constexpr int kClients = 64;

constexpr int kManyTasks = 1000;
constexpr int kDocumentRounds = 31;
constexpr int kRounds = 5;
// A fetch of the large document takes a fraction of a second, so more rounds are cheap and
// steady its median on a shared machine.
constexpr int kLargeRounds = 9;
constexpr int kIdleConnections = 10000;
constexpr int kIdleTlsConnections = 2000;
constexpr int kBurstConnections = 5000;
constexpr rlim_t kBurstDescriptorLimit = 1024;
constexpr int kLargeHeaderConnections = 200;
constexpr std::size_t kLargeHeader = 1 << 20;
constexpr int kLargeEntries = 200;
constexpr std::size_t kLargeOutput = 1 << 20;

// Returns what the command wrote to standard output, or an empty string when it could not be
// started. Standard error is included only when the command itself redirects it.
std::string shellOutput(const std::string& command) {
  std::string output;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char chunk[4096];
    while (std::size_t n = std::fread(chunk, 1, sizeof chunk, pipe)) output.append(chunk, n);
    ::pclose(pipe);
  }
  return output;
}

// `command -v` is built into the shell and looks the name up without running the program; exit
// status 0 means it was found.
bool haveProgram(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Binding to port 0 lets the kernel pick an unused port. The acceptor closes on return, which
// leaves the port for nginx to bind.
unsigned short freePort() {
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  return acceptor.local_endpoint().port();
}

// An empty vector gives 0, so a figure without samples prints as 0 instead of reading past the
// end.
double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// ---- cores and processes --------------------------------------------------------------------

// The servers share the first cores, the load tools take the next ones.
struct Cores {
  // The number of server cores, also used as the count of the service's I/O threads and of nginx's
  // workers, so that both sides have equal means.
  unsigned serverCount = 1;
  std::string server;
  std::string load;
};

Cores chooseCores() {
  unsigned total = std::max(2u, std::thread::hardware_concurrency());
  Cores cores;
  // A machine of 15 cores or more is shared with builds on the first ones: keep off them.
  if (total >= 15) {
    cores.serverCount = 4;
    cores.server = "8-11";
    cores.load = "12-14";
    return cores;
  }
  cores.serverCount = std::min(4u, total / 2);
  cores.server = "0-" + std::to_string(cores.serverCount - 1);
  unsigned loadEnd = std::min(total - 1, 2 * cores.serverCount - 1);
  cores.load = std::to_string(cores.serverCount) + "-" + std::to_string(loadEnd);
  return cores;
}

// A field of /proc/<pid>/status in KiB (VmRSS, VmHWM) or as a count (Threads).
double statusField(pid_t pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // The colon must follow directly, so that a longer field name with the same beginning does not
    // match. The size is tested first to keep the index in range.
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::atof(line.c_str() + field.size() + 1);
    }
  }
  // Also the result when the process is gone and its status file cannot be opened.
  return 0;
}

double mib(double kib) { return kib / 1024.0; }

// The processor time a process has used so far, all its threads, user and system together.
double cpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  std::size_t afterName = text.rfind(')');
  if (afterName == std::string::npos) return 0;
  // After the name: state is field 3, utime 14 and stime 15.
  std::istringstream fields(text.substr(afterName + 2));
  std::string field;
  double ticks = 0;
  for (int number = 3; number <= 15 && fields >> field; ++number) {
    if (number >= 14) ticks += std::atof(field.c_str());
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Raises this process's soft descriptor limit, for the client ends of 10,000 connections; the
// server child inherits it.
void raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  // A process may raise its soft limit up to the hard one without privilege. If that fails, the
  // run goes on, and fewer connections show up in the counts of those held.
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) std::perror("setrlimit RLIMIT_NOFILE");
}

// This program in `serve` mode, pinned to the server cores, optionally with a lower descriptor
// limit; it prints its port, then serves until its standard input closes.
class ServiceChild {
 public:
  ServiceChild(const std::string& self, const Cores& cores, const fs::path& dir,
               std::optional<rlim_t> limit = {})
      : log_(dir / "server.log") {
    ServeChild child = startServeChild(cores.server, self,
                                       {"serve", std::to_string(cores.serverCount), dir.string()},
                                       log_.string(), limit);
    pid_ = child.pid;
    stdin_ = child.input;
    FILE* printed = child.output;
    // Its first lines may be a banner; the port comes on a line of its own.
    char line[256];
    unsigned port = 0;
    while (printed && std::fgets(line, sizeof line, printed)) {
      if (std::sscanf(line, "tls port %u", &port) == 1) {
        tlsPort_ = static_cast<unsigned short>(port);
        break;
      }
      if (std::sscanf(line, "port %u", &port) == 1) port_ = static_cast<unsigned short>(port);
      std::sscanf(line, "history %lf", &largeHistoryMiB_);
    }
    if (printed) std::fclose(printed);
  }

  ~ServiceChild() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }

  std::optional<unsigned short> port() const { return port_; }
  std::optional<unsigned short> tlsPort() const { return tlsPort_; }
  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
  double rssMiB() const { return mib(statusField(pid_, "VmRSS")); }
  double peakMiB() const { return mib(statusField(pid_, "VmHWM")); }
  int threads() const { return static_cast<int>(statusField(pid_, "Threads")); }
  double cpu() const { return cpuSeconds(pid_); }
  // What the large history added to the server's resident set as it was built.
  double largeHistoryMiB() const { return largeHistoryMiB_; }
  std::string log() const {
    std::ifstream in(log_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  fs::path log_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::optional<unsigned short> port_;
  std::optional<unsigned short> tlsPort_;
  double largeHistoryMiB_ = 0;
};

// ---- the service under test ------------------------------------------------------------------

TaskPtr makeTask(std::string name) {
  auto task = std::make_shared<Task>();
  task->Name = std::move(name);
  task->Path = "bench.ps1";
  return task;
}

// 1 MiB of a run's output, different for each seed, in which about 8 % of the bytes need
// escaping in JSON (quotes, backslashes, line ends, tabs, <>&) beside umlauts, which do not.
std::string largeOutput(int seed) {
  static const std::string_view kWords[] = {"Sicherung",
                                            "\"C:\\Daten\\Ordner\"",
                                            "<ok>",
                                            "&",
                                            "Gr\xC3\xB6\xC3\x9F"
                                            "e",
                                            "\t",
                                            "K\xC3\xA4se",
                                            "weiter",
                                            "Datei",
                                            "kopiert",
                                            "\r\n",
                                            "Fehler:",
                                            "keine",
                                            "\xC3\xBC"
                                            "ber"};
  std::mt19937 random(static_cast<unsigned>(seed));
  std::string output;
  output.reserve(kLargeOutput + 64);
  while (output.size() < kLargeOutput) {
    std::string_view word = kWords[random() % std::size(kWords)];
    // Mostly plain words: the escaped ones come about one in twelve bytes.
    if (random() % 100 < 62 && word.find_first_of("\"\\<>&\t\r\n") != std::string_view::npos) {
      word = kWords[0];
    }
    output.append(word);
    output.push_back(' ');
  }
  // Cut at a character's start, so the text stays valid UTF-8.
  std::size_t end = kLargeOutput;
  while ((static_cast<unsigned char>(output[end]) & 0xC0) == 0x80) --end;
  output.resize(end);
  return output;
}

std::string manyTaskName(int i) {
  char name[32];
  std::snprintf(name, sizeof name, "Aufgabe %04d", i);
  return name;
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
    double before = statusField(::getpid(), "VmRSS");
    for (int i = 0; i < kLargeEntries; ++i) {
      large_->appendLog(
          makeRunEntry(TimePoint::now(), Trigger::manual, RunOutcome::success, 1s, largeOutput(i)));
    }
    largeHistoryMiB_ = mib(statusField(::getpid(), "VmRSS") - before);
    // The 1,000 tasks of the page and scrape figures, each after one run.
    std::vector<std::pair<std::string, RunEntry>> ran;
    for (int i = 0; i < kManyTasks; ++i) {
      TaskPtr task = makeTask(manyTaskName(i));
      task->setSchedule("15m", i % 2 == 0);
      RunEntry entry = makeRunEntry(TimePoint::now(), Trigger::scheduled, RunOutcome::success,
                                    2345ms, "Sicherung gelaufen\n");
      task->appendLog(entry);
      ran.emplace_back(task->Name, entry);
      loaded.config.Tasks->push_back(task);
      loaded.tasksByName[task->Name] = task;
    }
    service_ = std::make_unique<Service>(realEnv(), std::move(loaded), configFile_);
    for (const auto& [name, entry] : ran) service_->runMetrics->record(name, entry);
  }

  // The page and the scrape as the service answers them to a client that takes gzip (before
  // compression), written to files.
  void writePageAndMetrics(const fs::path& page, const fs::path& metrics) {
    for (const auto& [file, isPage] : {std::pair{page, true}, std::pair{metrics, false}}) {
      testing::FakeRequest request("GET", isPage ? "/" : "/metrics");
      request.header("Accept-Encoding", "gzip");
      FileResponse response(file);
      if (isPage) {
        handleIndex(*service_, response, request);
      } else {
        handleMetrics(*service_, response, request);
      }
    }
  }

  std::optional<unsigned short> start(unsigned ioThreads) {
    http::ServerSettings settings;
    // Port 0 lets the kernel choose, so several servers can run side by side; the chosen port is
    // read back after the start.
    settings.listen = "127.0.0.1:0";
    settings.ioThreads = ioThreads;
    settings.handler = buildRouter(*service_);
    // A failed start gives its reason through the result of stop(), which is printed to standard
    // error and so ends up in server.log.
    if (!server_.start(std::move(settings))) {
      if (auto served = server_.stop(); !served) {
        std::fprintf(stderr, "serve: %s\n", served.error().message.c_str());
      }
      return std::nullopt;
    }
    return server_.port();
  }

  // The same service over TLS with the pair in `dir`.
  std::optional<unsigned short> startTls(unsigned ioThreads, const fs::path& dir) {
    auto tls = platform::openTlsServer(
        {(dir / "server.pem").string(), (dir / "server.key").string()}, [](std::string_view) {});
    if (!tls) {
      std::fprintf(stderr, "serve: %s\n", tls.error().message.c_str());
      return std::nullopt;
    }
    http::ServerSettings settings;
    settings.listen = "127.0.0.1:0";
    settings.ioThreads = ioThreads;
    settings.handler = buildRouter(*service_);
    settings.tls = *tls;
    if (!tlsServer_.start(std::move(settings))) return std::nullopt;
    return tlsServer_.port();
  }

  void stop() { (void)server_.stop(); }

  // The document of a task, as the service would send it, written to a file.
  void writeDocument(const TaskPtr& task, const fs::path& file) const {
    FileResponse response(file);
    writeStatusDocument(task->snapshot(planomat::TimePoint::now()), response);
  }

  const TaskPtr& small() const { return small_; }
  const TaskPtr& large() const { return large_; }
  // What the large history added to the resident set as it was built.
  double largeHistoryMiB() const { return largeHistoryMiB_; }

 private:
  // Keeps the body and drops the status code, so the file holds just the bytes of the document for
  // nginx to serve.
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
  double largeHistoryMiB_ = 0;
  std::unique_ptr<Service> service_;
  testing::ServingServer server_;
  testing::ServingServer tlsServer_;
};

// ---- nginx ----------------------------------------------------------------------------------

// nginx serving the same documents as files, with as many workers as the service has I/O
// threads and Basic Auth on, pinned to the same cores.
class Nginx {
 public:
  Nginx(const fs::path& dir, const Cores& cores) : dir_(dir), cores_(cores) {}

  std::optional<unsigned short> start() {
    if (!haveProgram("nginx") && !fs::exists("/usr/sbin/nginx")) return std::nullopt;
    program_ = haveProgram("nginx") ? "nginx" : "/usr/sbin/nginx";
    port_ = freePort();
    tlsPort_ = freePort();
    fs::create_directories(dir_ / "tmp");
    std::ofstream(dir_ / "htpasswd") << "admin:{PLAIN}geheim\n";
    std::string tmp = (dir_ / "tmp").string();
    std::ofstream(dir_ / "nginx.conf")
        << "worker_processes " << cores_.serverCount << ";\n"
        << "worker_rlimit_nofile 20000;\n"
        << "pid " << (dir_ / "nginx.pid").string() << ";\n"
        << "error_log " << (dir_ / "error.log").string() << ";\n"
        << "events { worker_connections 19000; }\n"
        << "http {\n  access_log off;\n  keepalive_requests 100000000;\n"
        << "  keepalive_timeout 3600s;\n"
        << "  client_body_temp_path " << tmp << ";\n  proxy_temp_path " << tmp << ";\n"
        << "  fastcgi_temp_path " << tmp << ";\n  uwsgi_temp_path " << tmp << ";\n"
        << "  scgi_temp_path " << tmp << ";\n"
        << "  default_type application/json;\n"
        << "  large_client_header_buffers 4 1100k;\n"
        << "  gzip on; gzip_comp_level 1; gzip_min_length 1024; gzip_types *;\n"
        << "  server { listen 127.0.0.1:" << port_ << "; root " << (dir_ / "www").string()
        << "; auth_basic \"Restricted\"; auth_basic_user_file " << (dir_ / "htpasswd").string()
        << "; }\n"
        << "  server { listen 127.0.0.1:" << tlsPort_ << " ssl; root " << (dir_ / "www").string()
        << "; ssl_certificate " << (dir_ / "server.pem").string() << "; ssl_certificate_key "
        << (dir_ / "server.key").string()
        << "; ssl_protocols TLSv1.2 TLSv1.3; ssl_session_tickets off;"
        << " auth_basic \"Restricted\"; auth_basic_user_file " << (dir_ / "htpasswd").string()
        << "; }\n}\n";
    if (std::system(command("").c_str()) != 0) return std::nullopt;
    started_ = true;
    std::this_thread::sleep_for(300ms);
    std::ifstream(dir_ / "nginx.pid") >> master_;
    return port_;
  }

  ~Nginx() {
    if (!started_) return;
    // Uses the same folder and configuration as the start, through which nginx finds the pid file
    // of this instance and not of another one on the machine.
    std::system(command(" -s stop").c_str());
    // The stop is only signalled; nginx removes its pid file as the last step of its exit.
    for (int i = 0; i < 250 && fs::exists(dir_ / "nginx.pid"); ++i)
      std::this_thread::sleep_for(20ms);
  }

  unsigned short tlsPort() const { return tlsPort_; }

  // The resident memory of its worker processes together.
  double workersRssMiB() const {
    double total = 0;
    for (pid_t child : workers()) total += statusField(child, "VmRSS");
    return mib(total);
  }
  double workersCpu() const {
    double total = 0;
    for (pid_t child : workers()) total += cpuSeconds(child);
    return total;
  }

 private:
  std::vector<pid_t> workers() const {
    std::ifstream children("/proc/" + std::to_string(master_) + "/task/" + std::to_string(master_) +
                           "/children");
    std::vector<pid_t> pids;
    for (pid_t child; children >> child;) pids.push_back(child);
    return pids;
  }

  std::string command(const std::string& signal) const {
    // The signal text stands before the redirection and is empty for a start. What nginx writes to
    // standard error goes to error.log, out of the printed figures.
    return "taskset -c " + cores_.server + " " + program_ + " -p '" + dir_.string() + "' -c '" +
           (dir_ / "nginx.conf").string() + "'" + signal + " 2>>'" + (dir_ / "error.log").string() +
           "'";
  }

  fs::path dir_;
  Cores cores_;
  std::string program_;
  unsigned short port_ = 0;
  unsigned short tlsPort_ = 0;
  pid_t master_ = 0;
  bool started_ = false;
};

// ---- load and fetch -------------------------------------------------------------------------

struct LoadFigures {
  double requestsPerSecond = 0;
  double p99Milliseconds = 0;
  bool errors = false;
};

// wrk's latency texts: 812.00us, 1.20ms, 2.00s.
double wrkMilliseconds(const std::string& text) {
  // atof stops at the unit. "us" and "ms" must be tested before "s", since they end in "s" too:
  // "812.00us" becomes 0.812, "1.20ms" stays 1.2 and "2.00s" becomes 2,000.
  double value = std::atof(text.c_str());
  if (text.ends_with("us")) return value / 1000.0;
  if (text.ends_with("ms")) return value;
  if (text.ends_with("s")) return value * 1000.0;
  return value;
}

// `clients` keep-alive connections; `scheme` http or https; `header` one more request header,
// such as "Connection: close".
LoadFigures wrk(const Cores& cores, unsigned short port, std::string_view target, int seconds,
                int clients, std::string_view scheme = "http", std::string_view header = {}) {
  std::string extra = header.empty() ? "" : " -H '" + std::string(header) + "'";
  std::string command = "taskset -c " + cores.load + " wrk -t3 -c" + std::to_string(clients) +
                        " -d" + std::to_string(seconds) +
                        "s --latency -H 'Authorization: " + std::string(kAuthorization) + "'" +
                        extra + " '" + std::string(scheme) +
                        "://127.0.0.1:" + std::to_string(port) + std::string(target) + "' 2>&1";
  std::istringstream lines(shellOutput(command));
  LoadFigures figures;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string first, second;
    words >> first >> second;
    if (first == "99%") figures.p99Milliseconds = wrkMilliseconds(second);
    if (first == "Requests/sec:") figures.requestsPerSecond = std::atof(second.c_str());
    if (first == "Non-2xx" || first == "Socket") figures.errors = true;
  }
  return figures;
}

struct Fetch {
  double seconds = 0;
  double bytes = 0;  // on the wire
};

Fetch curlFetch(const Cores& cores, const std::string& url, bool compressed = false) {
  std::istringstream printed(shellOutput("taskset -c " + cores.load + " curl -s " +
                                         (compressed ? "--compressed " : "") +
                                         "-o /dev/null -u admin:geheim -w "
                                         "'%{time_total} %{size_download}' '" +
                                         url + "'"));
  Fetch fetch;
  printed >> fetch.seconds >> fetch.bytes;
  return fetch;
}

double curlSeconds(const Cores& cores, const std::string& url) {
  return curlFetch(cores, url).seconds;
}

double percentile(std::vector<double> values, double share) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(share * values.size()))];
}

// ---- raw connections ------------------------------------------------------------------------

using Socket = std::unique_ptr<tcp::socket>;

// One request on an open connection; true when a response came back.
bool ask(tcp::socket& socket, std::string_view request, int* status = nullptr) {
  // Writes and then blocks until the whole response is read, which leaves the connection ready for
  // the next request. A refusal such as 401 also counts as an answer; a caller that cares must ask
  // for the status.
  boost::system::error_code error;
  asio::write(socket, asio::buffer(request), error);
  if (error) return false;
  beast::flat_buffer buffer;
  beast::http::response_parser<beast::http::string_body> parser;
  // The parser's default limit for a body would reject a document as large as the 200 MiB one.
  parser.body_limit(boost::none);
  beast::http::read(socket, buffer, parser, error);
  if (error) return false;
  if (status) *status = static_cast<int>(parser.get().result_int());
  return true;
}

Socket connectTo(asio::io_context& io, unsigned short port) {
  auto socket = std::make_unique<tcp::socket>(io);
  boost::system::error_code error;
  socket->connect({asio::ip::address_v4::loopback(), port}, error);
  if (error) return nullptr;
  return socket;
}

// Connections that made one request each and then stay open.
std::vector<Socket> openAfterOneRequest(asio::io_context& io, unsigned short port,
                                        std::string_view request, int count) {
  // Works one connection after the other and stops at the first failure, so the size of the result
  // tells how many the server took. The sockets stay open for as long as the caller keeps the
  // vector.
  std::vector<Socket> sockets;
  for (int i = 0; i < count; ++i) {
    Socket socket = connectTo(io, port);
    if (!socket || !ask(*socket, request)) break;
    sockets.push_back(std::move(socket));
  }
  return sockets;
}

int answeredAgain(std::vector<Socket>& sockets, std::string_view request) {
  int answered = 0;
  for (auto& socket : sockets) answered += ask(*socket, request) ? 1 : 0;
  return answered;
}

const char* verdict(bool met) { return met ? "met" : "NOT met"; }

// ---- the five measurements ------------------------------------------------------------------

void benchIdle(const ServiceChild& server, unsigned short port, Nginx* nginx,
               std::optional<unsigned short> nginxPort, const Cores& cores) {
  std::string request = testing::rawRequest("GET", "/api/logs?name=small", kAuthorization);
  asio::io_context io;
  double before = server.rssMiB();
  int threadsBefore = server.threads();  // the plain and the TLS server's loops, and the service's
  auto idle = openAfterOneRequest(io, port, request, kIdleConnections);
  std::this_thread::sleep_for(500ms);
  double growth = server.rssMiB() - before;
  int threads = server.threads();
  int answered = answeredAgain(idle, request);
  idle.clear();
  std::printf("1. %d idle keep-alive connections after one request each\n", kIdleConnections);
  std::printf(
      "   planomat: %zu held, RSS +%.1f MiB, threads %d -> %d (two servers of %u I/O threads), %d "
      "answered a second request\n",
      static_cast<std::size_t>(answered), growth, threadsBefore, threads, cores.serverCount,
      answered);
  if (nginx && nginxPort) {
    std::string file = testing::rawRequest("GET", "/small.json", kAuthorization);
    double nginxBefore = nginx->workersRssMiB();
    auto held = openAfterOneRequest(io, *nginxPort, file, kIdleConnections);
    std::this_thread::sleep_for(500ms);
    std::printf("   nginx:    %zu held, workers' RSS +%.1f MiB\n", held.size(),
                nginx->workersRssMiB() - nginxBefore);
  }
  bool met = growth <= 20 && threads <= threadsBefore && answered == kIdleConnections;
  std::printf("   target: growth <= 20 MiB, no thread more, all answer: %s\n", verdict(met));
}

// The server's processor time per request of a load, in microseconds: on a machine that others
// load, a server with more threads takes a larger share of the cores, which the rate shows and
// this does not.
double cpuPerRequest(const std::function<double()>& cpu, const std::function<LoadFigures()>& load,
                     LoadFigures& figures, int seconds) {
  double before = cpu();
  figures = load();
  double requests = figures.requestsPerSecond * seconds;
  return requests > 0 ? (cpu() - before) * 1e6 / requests : 0;
}

void benchSmall(const ServiceChild& server, unsigned short port, const Nginx* nginx,
                std::optional<unsigned short> nginxPort, const Cores& cores) {
  std::printf(
      "2. GET /api/logs (3-entry history), keep-alive clients, wrk on cores %s, "
      "median of %d interleaved rounds of 3 s; the servers' processor time per request beside\n",
      cores.load.c_str(), kRounds);
  const std::string ours = "/api/logs?name=small";
  for (int clients : kClientCounts) {
    wrk(cores, port, ours, 1, clients);  // warm-up
    if (nginxPort) wrk(cores, *nginxPort, "/small.json", 1, clients);
    std::vector<double> rate, p99, cpu, nginxRate, nginxP99, nginxCpu;
    bool errors = false;
    for (int round = 0; round < kRounds; ++round) {
      LoadFigures figures;
      cpu.push_back(cpuPerRequest([&] { return server.cpu(); },
                                  [&] { return wrk(cores, port, ours, 3, clients); }, figures, 3));
      rate.push_back(figures.requestsPerSecond);
      p99.push_back(figures.p99Milliseconds);
      errors |= figures.errors;
      if (!nginxPort || !nginx) continue;
      LoadFigures theirs;
      nginxCpu.push_back(cpuPerRequest(
          [&] { return nginx->workersCpu(); },
          [&] { return wrk(cores, *nginxPort, "/small.json", 3, clients); }, theirs, 3));
      nginxRate.push_back(theirs.requestsPerSecond);
      nginxP99.push_back(theirs.p99Milliseconds);
    }
    std::printf("   %3d connections: planomat %8.0f req/s p99 %7.3f ms %6.1f us/req%s\n", clients,
                median(rate), median(p99), median(cpu), errors ? "   (errors seen)" : "");
    if (!nginxPort || !nginx) continue;
    std::printf(
        "                    nginx    %8.0f req/s p99 %7.3f ms %6.1f us/req (static file, Basic "
        "Auth)\n",
        median(nginxRate), median(nginxP99), median(nginxCpu));
    double rateRatio = median(rate) / median(nginxRate);
    double p99Ratio = median(p99) / median(nginxP99);
    double p99Target = clients >= 256 ? 1.5 : 1.1;
    std::printf(
        "                    ratio req/s %.2f (target >= 1.0: %s), p99 %.2f (target <= %.1f: %s)\n",
        rateRatio, verdict(rateRatio >= 1.0), p99Ratio, p99Target, verdict(p99Ratio <= p99Target));
  }
}

void benchLarge(const ServiceChild& server, unsigned short port,
                std::optional<unsigned short> nginxPort, const Cores& cores, double documentMiB) {
  std::printf(
      "3. the large document: %d manual runs x 1 MiB output (8 %% to escape), %.1f MiB, curl to "
      "/dev/null, "
      "warm-up, median of %d interleaved rounds\n",
      kLargeEntries, documentMiB, kLargeRounds);
  std::string oursUrl = "http://127.0.0.1:" + std::to_string(port) + "/api/logs?name=large";
  std::string nginxUrl =
      nginxPort ? "http://127.0.0.1:" + std::to_string(*nginxPort) + "/large.json" : "";
  double resident = server.rssMiB();
  curlSeconds(cores, oursUrl);  // warm-up
  if (nginxPort) curlSeconds(cores, nginxUrl);
  std::vector<double> ours, theirs;
  for (int round = 0; round < kLargeRounds; ++round) {
    ours.push_back(curlSeconds(cores, oursUrl));
    if (nginxPort) {
      theirs.push_back(curlSeconds(cores, nginxUrl));
    }
  }
  double historyMiB =
      static_cast<double>(kLargeEntries) * static_cast<double>(kLargeOutput) / (1024.0 * 1024.0);
  double peak = server.peakMiB();
  // The rest of the server (1,000 other tasks for the page and the scrape, two servers' threads
  // and buffers, what earlier measurements left) is no part of the history's cost: the goal, as
  // at the start-up reading of history files, is what the history and its fetches add.
  double rest = resident - server.largeHistoryMiB();
  double own = (peak - rest) / historyMiB;
  std::printf(
      "   planomat: %.3f s; peak RSS (VmHWM) %.1f MiB, of it the rest of the server %.1f MiB\n",
      median(ours), peak, rest);
  std::printf(
      "   the history held: +%.1f MiB resident as it was built (%.3fx its text, in the form it is "
      "sent in); the fetches added %.1f MiB; its peak %.2fx the %.0f MiB history (target <= 1.1: "
      "%s)\n",
      server.largeHistoryMiB(), server.largeHistoryMiB() / historyMiB, peak - resident, own,
      historyMiB, verdict(own <= 1.1));
  if (!nginxPort) return;
  double ratio = median(ours) / median(theirs);
  std::printf("   nginx:    %.3f s (static file, Basic Auth)\n", median(theirs));
  std::printf("   ratio time %.2f (target <= 1.1: %s)\n", ratio, verdict(ratio <= 1.1));
}

void benchLargeHeaders(const ServiceChild& server, unsigned short port) {
  std::string request =
      "GET / HTTP/1.1\r\nHost: bench\r\nX-Big: " + std::string(kLargeHeader - 64, 'h') + "\r\n\r\n";
  asio::io_context io;
  double before = server.rssMiB();
  auto held = openAfterOneRequest(io, port, request, kLargeHeaderConnections);
  std::this_thread::sleep_for(500ms);
  double growth = server.rssMiB() - before;
  std::printf("5. %d connections that each sent a 1 MiB header (answered 401) and stay open\n",
              kLargeHeaderConnections);
  std::printf("   planomat: %zu held, RSS +%.1f MiB once idle (target <= 10 MiB: %s)\n",
              held.size(), growth, verdict(growth <= 10 && held.size() == kLargeHeaderConnections));
}

struct FetchFigures {
  double p50 = 0, p90 = 0, least = 0;  // milliseconds
  double bytes = 0;                    // on the wire, the median
};

FetchFigures figuresOf(const std::vector<Fetch>& fetches) {
  std::vector<double> times, bytes;
  for (const Fetch& fetch : fetches) {
    times.push_back(fetch.seconds * 1000);
    bytes.push_back(fetch.bytes);
  }
  return {percentile(times, 0.5), percentile(times, 0.9),
          *std::min_element(times.begin(), times.end()), median(bytes)};
}

void printFetch(const char* who, const FetchFigures& figures) {
  std::printf("     %-8s p50 %7.2f ms  p90 %7.2f ms  least %6.2f ms  %9.1f KiB on the wire\n", who,
              figures.p50, figures.p90, figures.least, figures.bytes / 1024);
}

// The page and the scrape of 1,000 tasks: a stall on the last segment shows as a p50 far above
// the least; gzip as the bytes on the wire.
void benchDocuments(unsigned short port, std::optional<unsigned short> nginxPort,
                    const Cores& cores) {
  std::printf(
      "9. the page and /metrics of %d tasks after one run each, curl, warm-up, %d interleaved "
      "rounds; nginx serves the same bytes (gzip level 1)\n",
      kManyTasks, kDocumentRounds);
  struct Document {
    const char* name;
    std::string ours;
    std::string theirs;
    double wireTarget;  // KiB
  };
  const Document documents[] = {
      {"page", "/", "/page.html", 200000.0 / 1024},
      {"/metrics", "/metrics", "/metrics.txt", 150},
  };
  auto url = [](unsigned short at, const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(at) + path;
  };
  for (const Document& document : documents) {
    std::printf("   %s\n", document.name);
    FetchFigures plain[2], packed[2];
    for (bool compressed : {false, true}) {
      curlFetch(cores, url(port, document.ours), compressed);  // warm-up
      if (nginxPort) curlFetch(cores, url(*nginxPort, document.theirs), compressed);
      std::vector<Fetch> ours, theirs;
      for (int round = 0; round < kDocumentRounds; ++round) {
        ours.push_back(curlFetch(cores, url(port, document.ours), compressed));
        if (nginxPort)
          theirs.push_back(curlFetch(cores, url(*nginxPort, document.theirs), compressed));
      }
      (compressed ? packed : plain)[0] = figuresOf(ours);
      if (nginxPort) (compressed ? packed : plain)[1] = figuresOf(theirs);
    }
    std::printf("     plain:\n");
    printFetch("planomat", plain[0]);
    if (nginxPort) printFetch("nginx", plain[1]);
    std::printf("     gzip:\n");
    printFetch("planomat", packed[0]);
    if (nginxPort) printFetch("nginx", packed[1]);
    std::printf(
        "     stall: p50 / least %.2f (no stall: near 1); gzip: %.1f KiB on the wire (target <= "
        "%.0f KiB: %s), p50 %.2fx the plain fetch (target <= 1: %s)",
        plain[0].p50 / plain[0].least, packed[0].bytes / 1024, document.wireTarget,
        verdict(packed[0].bytes / 1024 <= document.wireTarget), packed[0].p50 / plain[0].p50,
        verdict(packed[0].p50 <= plain[0].p50));
    if (nginxPort) {
      std::printf("; gzip p50 %.2fx nginx's", packed[0].p50 / packed[1].p50);
    }
    std::printf("\n");
    // Loopback carries the bytes at next to no cost, so there compression can only lose; a
    // client across a gigabit link also waits for the bytes. (Plain /metrics has fewer series:
    // without gzip a task's histogram appears with its first run.)
    constexpr double kGigabitBytesPerMs = 125e6 / 1000;
    double plainThere = plain[0].p50 + plain[0].bytes / kGigabitBytesPerMs;
    double packedThere = packed[0].p50 + packed[0].bytes / kGigabitBytesPerMs;
    std::printf(
        "     across 1 Gbit/s (p50 here plus the bytes' time on the wire): plain %.2f ms, gzip "
        "%.2f ms: %.2fx (target <= 1: %s)\n",
        plainThere, packedThere, packedThere / plainThere, verdict(packedThere <= plainThere));
  }
}

// Connections opened all at once without waiting for each; returns those that connected.
std::vector<Socket> openAtOnce(asio::io_context& io, unsigned short port, int count) {
  std::vector<Socket> sockets;
  // Sized once before the connects start, since the handlers write into it by reference. They all
  // run on this thread inside run_for; the caller must not run `io` again afterwards, because a
  // late handler would write to a vector that no longer exists.
  std::vector<bool> connected(static_cast<std::size_t>(count), false);
  for (int i = 0; i < count; ++i) {
    auto socket = std::make_unique<tcp::socket>(io);
    socket->async_connect({asio::ip::address_v4::loopback(), port},
                          [&connected, i](const boost::system::error_code& error) {
                            connected[static_cast<std::size_t>(i)] = !error;
                          });
    sockets.push_back(std::move(socket));
  }
  // Returns as soon as no connect is pending, or after 5 seconds at the latest. Connects still
  // open by then count as failed.
  io.run_for(5s);
  std::vector<Socket> open;
  for (std::size_t i = 0; i < sockets.size(); ++i) {
    // A connect succeeds once the kernel has completed the handshake, even if the server has not
    // accepted the connection yet, so this number can exceed what the server's descriptors allow.
    if (connected[i]) open.push_back(std::move(sockets[i]));
  }
  return open;
}

bool writeBenchCertificate(const fs::path& dir);

void benchBurst(const std::string& self, const Cores& cores, const fs::path& dir) {
  fs::path burstDir = dir / "burst";
  fs::create_directories(burstDir);
  if (!writeBenchCertificate(burstDir)) {  // the child serves TLS beside plain HTTP
    std::printf("4. openssl could not make the bench certificate\n");
    return;
  }
  ServiceChild server(self, cores, burstDir, kBurstDescriptorLimit);
  std::printf("4. descriptor limit %llu, %d connections opened at once\n",
              static_cast<unsigned long long>(kBurstDescriptorLimit), kBurstConnections);
  if (!server.port()) {
    std::printf("   planomat did not start\n");
    return;
  }
  std::size_t opened = 0;
  {
    asio::io_context io;
    opened = openAtOnce(io, *server.port(), kBurstConnections).size();
    std::this_thread::sleep_for(500ms);
  }
  bool survived = server.running();
  std::string request = testing::rawRequest("GET", "/api/logs?name=small", kAuthorization);
  int answered = 0;
  constexpr int kAfter = 100;
  for (int i = 0; i < kAfter; ++i) {
    testing::LoopbackClient client(*server.port(), 5s);
    answered += client.exchange(request) ? 1 : 0;
  }
  std::string log = server.log();
  std::string firstLine = log.substr(0, log.find('\n'));
  std::printf(
      "   %zu connected; process %s; %d of %d requests after they closed answered "
      "(target: survives, all answered: %s)\n",
      opened, survived ? "survived" : "DIED", answered, kAfter,
      verdict(survived && answered == kAfter));
  if (!firstLine.empty()) std::printf("   first log line: %s\n", firstLine.c_str());
}

// ---- TLS ------------------------------------------------------------------------------------

// One self-signed P-256 pair for both servers, as server.pem and server.key in `dir`.
bool writeBenchCertificate(const fs::path& dir) {
  std::string command =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
      "-days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 "
      "-keyout '" +
      (dir / "server.key").string() + "' -out '" + (dir / "server.pem").string() +
      "' >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) return false;
  fs::permissions(dir / "server.key", fs::perms::owner_read | fs::perms::owner_write);
  return true;
}

using TlsSocket = std::unique_ptr<asio::ssl::stream<tcp::socket>>;

// Connections that shook hands and made one request each over TLS, and then stay open.
std::vector<TlsSocket> openTlsAfterOneRequest(asio::io_context& io, asio::ssl::context& context,
                                              unsigned short port, std::string_view request,
                                              int count) {
  std::vector<TlsSocket> sockets;
  for (int i = 0; i < count; ++i) {
    auto stream = std::make_unique<asio::ssl::stream<tcp::socket>>(io, context);
    boost::system::error_code error;
    stream->next_layer().connect({asio::ip::address_v4::loopback(), port}, error);
    if (!error) stream->handshake(asio::ssl::stream_base::client, error);
    if (!error) asio::write(*stream, asio::buffer(request), error);
    beast::flat_buffer buffer;
    beast::http::response_parser<beast::http::string_body> parser;
    if (!error) beast::http::read(*stream, buffer, parser, error);
    if (error) break;
    sockets.push_back(std::move(stream));
  }
  return sockets;
}

void benchTlsIdle(const ServiceChild& server, Nginx* nginx) {
  std::string request = testing::rawRequest("GET", "/api/logs?name=small", kAuthorization);
  asio::io_context io;
  asio::ssl::context context(asio::ssl::context::tls_client);
  double before = server.rssMiB();
  int threadsBefore = server.threads();
  auto idle = openTlsAfterOneRequest(io, context, *server.tlsPort(), request, kIdleTlsConnections);
  std::this_thread::sleep_for(500ms);
  double growth = server.rssMiB() - before;
  std::printf("6. %d idle TLS keep-alive connections after one request each\n",
              kIdleTlsConnections);
  std::printf("   planomat: %zu held, RSS +%.1f MiB (%.1f KiB each), threads %d -> %d\n",
              idle.size(), growth, growth * 1024.0 / static_cast<double>(idle.size()),
              threadsBefore, server.threads());
  idle.clear();
  if (!nginx) return;
  asio::io_context nginxIo;
  double nginxBefore = nginx->workersRssMiB();
  std::string file = testing::rawRequest("GET", "/small.json", kAuthorization);
  auto held = openTlsAfterOneRequest(nginxIo, context, nginx->tlsPort(), file, kIdleTlsConnections);
  std::this_thread::sleep_for(500ms);
  std::printf("   nginx:    %zu held, workers' RSS +%.1f MiB\n", held.size(),
              nginx->workersRssMiB() - nginxBefore);
}

// Rounds of `ours` and `theirs` in turn after a warm-up of each; prints the medians and ratio.
void compareLoads(const std::function<LoadFigures()>& ours,
                  const std::function<LoadFigures()>& theirs, const char* unit, double goal) {
  ours();
  if (theirs) theirs();
  std::vector<double> rate, p99, nginxRate, nginxP99;
  for (int round = 0; round < kRounds; ++round) {
    LoadFigures figures = ours();
    rate.push_back(figures.requestsPerSecond);
    p99.push_back(figures.p99Milliseconds);
    if (!theirs) continue;
    LoadFigures other = theirs();
    nginxRate.push_back(other.requestsPerSecond);
    nginxP99.push_back(other.p99Milliseconds);
  }
  std::printf("   planomat: %10.0f %s   p99 %7.3f ms\n", median(rate), unit, median(p99));
  if (!theirs) return;
  std::printf("   nginx:    %10.0f %s   p99 %7.3f ms   (static file, Basic Auth)\n",
              median(nginxRate), unit, median(nginxP99));
  double ratio = median(rate) / median(nginxRate);
  std::printf("   ratio %.2f x nginx (goal >= %.1f: %s), p99 %.2f x\n", ratio, goal,
              verdict(ratio >= goal), median(p99) / median(nginxP99));
}

void benchTlsSmall(unsigned short port, Nginx* nginx, const Cores& cores) {
  std::printf(
      "7. over TLS: GET /api/logs (3-entry history), %d keep-alive clients, medians of %d\n",
      kClients, kRounds);
  std::function<LoadFigures()> theirs;
  if (nginx)
    theirs = [&] { return wrk(cores, nginx->tlsPort(), "/small.json", 3, kClients, "https"); };
  compareLoads([&] { return wrk(cores, port, "/api/logs?name=small", 3, kClients, "https"); },
               theirs, "req/s", 0.9);
}

void benchHandshakes(unsigned short port, Nginx* nginx, const Cores& cores) {
  std::printf(
      "8. over TLS: one request per connection (a full handshake each, P-256), %d "
      "clients, medians of %d\n",
      kClients, kRounds);
  std::function<LoadFigures()> theirs;
  if (nginx) {
    theirs = [&] {
      return wrk(cores, nginx->tlsPort(), "/small.json", 3, kClients, "https", "Connection: close");
    };
  }
  compareLoads(
      [&] {
        return wrk(cores, port, "/api/logs?name=small", 3, kClients, "https", "Connection: close");
      },
      theirs, "hs/s ", 0.0);
}

// ---- the two modes --------------------------------------------------------------------------

// The service under test, in the child process: writes the documents nginx serves, prints its
// port and serves until standard input closes.
int serve(unsigned ioThreads, const fs::path& dir) {
  platform::returnLargeFreedBlocksToTheSystem();  // as the program does at its start
  if (auto loaded = loadPageTemplate(); !loaded) {
    std::fprintf(stderr, "serve: %s\n", loaded.error().message.c_str());
    return 1;
  }
  BenchService service(dir);
  fs::create_directories(dir / "www");
  service.writeDocument(service.small(), dir / "www" / "small.json");
  service.writeDocument(service.large(), dir / "www" / "large.json");
  service.writePageAndMetrics(dir / "www" / "page.html", dir / "www" / "metrics.txt");
  std::optional<unsigned short> port = service.start(ioThreads);
  if (!port) return 1;
  std::printf("history %.1f\n", service.largeHistoryMiB());
  std::printf("port %u\n", static_cast<unsigned>(*port));
  std::optional<unsigned short> tlsPort = service.startTls(ioThreads, dir);
  if (!tlsPort) return 1;
  std::printf("tls port %u\n", static_cast<unsigned>(*tlsPort));
  std::fflush(stdout);
  char byte;
  while (::read(STDIN_FILENO, &byte, 1) > 0) {
  }
  std::fflush(stderr);
  std::_Exit(0);
}

// The measurements asked for by number on the command line ("3" or "2 3"); all without any.
std::vector<bool> chosenMeasurements(int argc, char** argv) {
  std::vector<bool> chosen(10, argc <= 1);
  for (int i = 1; i < argc; ++i) {
    int number = std::atoi(argv[i]);
    if (number >= 1 && number <= 9) chosen[static_cast<std::size_t>(number)] = true;
  }
  return chosen;
}

int run(const std::string& self, const std::vector<bool>& chosen) {
  if (!haveProgram("wrk") || !haveProgram("curl") || !haveProgram("taskset")) {
    std::fprintf(stderr, "wrk, curl and taskset are needed (bench/http_bench.sh installs them)\n");
    return 1;
  }
  raiseDescriptorLimit();
  Cores cores = chooseCores();
  fs::path dir =
      fs::temp_directory_path() / ("planomat-http-bench-" + std::to_string(std::random_device()()));
  fs::create_directories(dir / "nginx");
  if (!writeBenchCertificate(dir / "nginx")) {
    std::fprintf(stderr, "openssl could not make the bench certificate\n");
    return 1;
  }
  std::printf(
      "servers on cores %s (%u I/O threads, %u nginx workers), load on cores %s; the "
      "machine may be shared, so figures are noisy: compare the ratios\n",
      cores.server.c_str(), cores.serverCount, cores.serverCount, cores.load.c_str());
  {
    ServiceChild server(self, cores, dir / "nginx");
    if (!server.port()) {
      std::fprintf(stderr, "the service did not start\n");
      return 1;
    }
    double documentMiB = static_cast<double>(fs::file_size(dir / "nginx" / "www" / "large.json")) /
                         (1024.0 * 1024.0);
    Nginx nginx(dir / "nginx", cores);
    std::optional<unsigned short> nginxPort = nginx.start();
    if (!nginxPort) std::printf("nginx did not start: no comparison\n");
    if (chosen[1]) {
      benchIdle(server, *server.port(), nginxPort ? &nginx : nullptr, nginxPort, cores);
    }
    if (chosen[2])
      benchSmall(server, *server.port(), nginxPort ? &nginx : nullptr, nginxPort, cores);
    if (chosen[3]) benchLarge(server, *server.port(), nginxPort, cores, documentMiB);
    if (chosen[4]) benchBurst(self, cores, dir);
    if (chosen[5]) benchLargeHeaders(server, *server.port());
    if (chosen[6]) benchTlsIdle(server, nginxPort ? &nginx : nullptr);
    if (chosen[7]) benchTlsSmall(*server.tlsPort(), nginxPort ? &nginx : nullptr, cores);
    if (chosen[8]) benchHandshakes(*server.tlsPort(), nginxPort ? &nginx : nullptr, cores);
    if (chosen[9]) benchDocuments(*server.port(), nginxPort, cores);
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return 0;
}

}  // namespace
}  // namespace planomat::bench

int main(int argc, char** argv) {
  // The full path is needed because the program starts itself again through taskset, whatever name
  // or relative path it was called by.
  std::string self = std::filesystem::canonical("/proc/self/exe").string();
  // The child's form, "serve", a thread count and a folder, is recognised before the arguments are
  // read as measurement numbers.
  if (argc == 4 && std::string_view(argv[1]) == "serve") {
    return planomat::bench::serve(static_cast<unsigned>(std::atoi(argv[2])), argv[3]);
  }
  return planomat::bench::run(self, planomat::bench::chosenMeasurements(argc, argv));
}
