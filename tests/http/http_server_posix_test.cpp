// Server behaviour that shows only through the sockets themselves: the options of the accepted
// sockets, and idle connections under a scheduler that interleaves the I/O threads badly.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http/http_server.hpp"
#include "support/accepted_sockets.hpp"
#include "support/raw_socket_posix.hpp"
#include "support/serving_server.hpp"

namespace planomat::http {
namespace {

using namespace std::chrono_literals;

constexpr auto kHeaderLimit = 300ms;
constexpr std::string_view kGet = "GET / HTTP/1.1\r\nHost: test\r\n\r\n";

using Socket = testing::RawSocket;

// Pins the calling thread, and the threads it starts from now on, to one core; undone as it goes.
class OneCore {
 public:
  OneCore() {
    ::sched_getaffinity(0, sizeof before_, &before_);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &before_)) {
        CPU_SET(cpu, &one);
        break;
      }
    }
    ::sched_setaffinity(0, sizeof one, &one);
  }
  ~OneCore() { ::sched_setaffinity(0, sizeof before_, &before_); }
  OneCore(const OneCore&) = delete;
  OneCore& operator=(const OneCore&) = delete;

 private:
  cpu_set_t before_{};
};

Handler writes(std::string body) {
  return [body](ResponseWriter& response, Request&) { response.write(body); };
}

// A small response that follows a large streamed one waits for nothing: with Nagle's
// algorithm on, its segment would wait for the client's delayed acknowledgement.
TEST(HttpServerSockets, AcceptedSocketsSendWithoutDelay) {
  testing::ServingServer serving;
  ASSERT_TRUE(serving.startOnLoopback(writes("ok")));
  std::vector<Socket> clients;
  for (int i = 0; i < 3; ++i) {
    clients.emplace_back(serving.port());
    ASSERT_TRUE(clients.back().connected());
    ASSERT_TRUE(clients.back().send(kGet));
    ASSERT_TRUE(clients.back().readUntil("ok"));
  }
  auto accepted = testing::acceptedSockets(serving.port());
  ASSERT_EQ(accepted.size(), clients.size());
  for (int fd : accepted) {
    int noDelay = 0;
    socklen_t size = sizeof noDelay;
    ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &size), 0);
    EXPECT_NE(noDelay, 0) << "socket " << fd;
  }
}

// Many connections answered once and then idle, with the I/O threads sharing one core: a
// readiness report about the answered request can reach the idle wait late, from a thread that
// took it before the request was read. That wake brings no byte and must not start the next
// request's header limit.
TEST(HttpServerSockets, IdleConnectionsOutliveTheHeaderLimitOnOneCore) {
  constexpr int kConnections = 2000;
  OneCore pinned;
  ServerSettings settings;
  settings.listen = "127.0.0.1:0";
  settings.handler = writes("ok");
  settings.headerReadLimit = kHeaderLimit;
  settings.ioThreads = 8;  // more threads to take turns widen the window
  testing::ServingServer serving;
  ASSERT_TRUE(serving.start(std::move(settings)));
  std::vector<Socket> clients;
  clients.reserve(kConnections);
  for (int i = 0; i < kConnections; ++i) {
    clients.emplace_back(serving.port());
    ASSERT_TRUE(clients.back().connected()) << i;
    ASSERT_TRUE(clients.back().send(kGet)) << i;
    ASSERT_TRUE(clients.back().readUntil("ok")) << i;
  }
  // Nothing to wait for: the fault is a close that comes once the limit has passed.
  std::this_thread::sleep_for(kHeaderLimit * 3);
  int closed = 0;
  for (const auto& client : clients) closed += client.quietlyOpen() ? 0 : 1;
  EXPECT_EQ(closed, 0) << "of " << kConnections << " idle connections";
}

}  // namespace
}  // namespace planomat::http
