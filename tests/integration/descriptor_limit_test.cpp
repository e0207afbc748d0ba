// The built program with a low descriptor limit, set in the child before it starts: a flood of
// silent connections must not end it, and it must answer again once they have closed. Where
// the limit falls among the descriptors that a connection takes decides which step runs out,
// so several limits are tried in a row.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "support/free_port.hpp"
#include "support/loopback_client.hpp"
#include "support/scratch_directory.hpp"
#include "support/test_certificates.hpp"
#include "support/tls_client.hpp"
#include "support/wait.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

constexpr auto kPatience = 10s;

using planomat::testing::freePort;

// The program in `directory` with at most `limit` descriptors, its standard error in a pipe.
class LimitedProgram {
 public:
  LimitedProgram(const std::string& directory, rlim_t limit) {
    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(pipeEnds[1], STDERR_FILENO);
      ::close(pipeEnds[0]);
      ::close(pipeEnds[1]);
      rlimit lowered{limit, limit};
      if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0 || ::chdir(directory.c_str()) != 0) {
        ::_exit(126);
      }
      ::execl(PLANOMAT_BINARY, PLANOMAT_BINARY, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(pipeEnds[1]);
    errors_ = pipeEnds[0];
  }

  ~LimitedProgram() {
    if (pid_ > 0 && !exitStatus_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (errors_ >= 0) ::close(errors_);
  }

  bool started() const { return pid_ > 0 && errors_ >= 0; }

  // Reads standard error until it holds `text`; false if it ended or time ran out first.
  bool waitForText(std::string_view text) {
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (output_.find(text) == std::string::npos) {
      if (!readMore(deadline)) return false;
    }
    return true;
  }

  // Still running: not ended by the flood.
  bool running() {
    if (exitStatus_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
    exitStatus_ = status;
    return false;
  }

  // Sends the stop notification and gives the exit status, -1 if it did not end in time.
  int stop() {
    ::kill(pid_, SIGTERM);
    bool ended = planomat::testing::waitUntil([&] { return !running(); }, kPatience);
    if (!ended || !WIFEXITED(*exitStatus_)) return -1;
    return WEXITSTATUS(*exitStatus_);
  }

  const std::string& output() const { return output_; }

 private:
  bool readMore(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return false;
    pollfd readable{errors_, POLLIN, 0};
    if (::poll(&readable, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[4096];
    auto got = ::read(errors_, chunk, sizeof chunk);
    if (got <= 0) return false;
    output_.append(chunk, static_cast<std::size_t>(got));
    return true;
  }

  pid_t pid_ = -1;
  int errors_ = -1;
  std::optional<int> exitStatus_;
  std::string output_;
};

// Connections that send nothing: the server holds them open until its header limit.
std::vector<std::unique_ptr<tcp::socket>> openSilentConnections(asio::io_context& context,
                                                                unsigned short port, int count) {
  std::vector<std::unique_ptr<tcp::socket>> sockets;
  for (int i = 0; i < count; ++i) {
    auto socket = std::make_unique<tcp::socket>(context);
    boost::system::error_code error;
    socket->connect({asio::ip::address_v4::loopback(), port}, error);
    if (!error) sockets.push_back(std::move(socket));
  }
  return sockets;
}

// The status of one request once the flood is over, or 0 and why none came.
using Answer = std::function<int(unsigned short port, std::string& error)>;

int plainAnswer(unsigned short port, std::string& error) {
  planomat::testing::LoopbackClient client(port, 2s);
  auto answer = client.exchange("GET / HTTP/1.1\r\nHost: test\r\n\r\n");
  error = answer.error;
  return answer ? answer.status : 0;
}

// `settings`: more members of tasks.json, written in `scratch` first when given.
void floodThenAsk(const std::function<std::string(planomat::testing::ScratchDirectory&)>& settings,
                  const Answer& ask) {
  for (rlim_t limit : {rlim_t{24}, rlim_t{25}, rlim_t{26}, rlim_t{27}, rlim_t{64}}) {
    SCOPED_TRACE("descriptor limit " + std::to_string(limit));
    planomat::testing::ScratchDirectory scratch("planomat-fdlimit");
    unsigned short port = freePort();
    std::string listen = "127.0.0.1:" + std::to_string(port);
    scratch.writeText("tasks.json", R"({"listen": ")" + listen +
                                        R"(", "username": "admin", "password": "secret")" +
                                        settings(scratch) + "}");
    LimitedProgram program(scratch.path(), limit);
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(program.waitForText("Weboberfläche")) << program.output();
    // The line comes just before the listener opens.
    ASSERT_TRUE(planomat::testing::waitUntil(
        [&] { return planomat::testing::LoopbackClient(port).connected(); }, kPatience, 20ms));

    {
      asio::io_context context;
      auto silent = openSilentConnections(context, port, static_cast<int>(limit) * 3);
      EXPECT_GT(silent.size(), limit);
      EXPECT_TRUE(program.waitForText("http: Accept error: accept tcp " + listen +
                                      ": too many open files; retrying in 5ms"))
          << program.output();
      EXPECT_TRUE(program.running()) << program.output();
    }  // all closed

    int status = 0;
    std::string error;
    bool answered = planomat::testing::waitUntil(
        [&] {
          status = ask(port, error);
          return status != 0;
        },
        kPatience, 50ms);
    EXPECT_TRUE(answered) << error << "\n" << program.output();
    EXPECT_EQ(status, 401);
    EXPECT_EQ(program.stop(), 0) << program.output();
  }
}

TEST(DescriptorLimit, FloodOfSilentConnectionsNeitherEndsNorStopsTheService) {
  floodThenAsk([](auto&) { return std::string(); }, plainAnswer);
}

// Over TLS a silent connection is a handshake that never begins.
TEST(DescriptorLimit, FloodOfSilentConnectionsNeitherEndsNorStopsTheTlsService) {
  std::string authority;
  auto tls = [&](planomat::testing::ScratchDirectory& scratch) {
    auto pki = planomat::testing::writeTestCertificates(scratch.directory());
    authority = pki.authority;
    return R"(, "tls": {"certificate": ")" + pki.certificate + R"(", "key": ")" + pki.key + R"("})";
  };
  floodThenAsk(tls, [&](unsigned short port, std::string& error) {
    planomat::testing::TlsClient client(port, authority);
    if (auto failed = client.handshake()) {
      error = "handshake: " + failed.message();
      return 0;
    }
    return static_cast<int>(client.get().result_int());
  });
}

}  // namespace
