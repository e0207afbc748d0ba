/*
 * Tests a bounded wait for input on a real loopback connection, whose client end stays quiet,
 * sends or closes while the server end waits.
 */
#include "platform/socket_wait.hpp"

#include <chrono>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

namespace planomat::platform {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Both ends of one loopback connection.
struct SocketPair : ::testing::Test {
  SocketPair() {
    // Port 0 lets the system pick a free one. The connect completes against the listening queue
    // before accept is called, so one thread is enough.
    tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    client.connect(acceptor.local_endpoint());
    acceptor.accept(server);
  }
  bool serverReadable(std::chrono::milliseconds limit) {
    return waitReadable(static_cast<SocketHandle>(server.native_handle()), limit);
  }

  asio::io_context io;
  tcp::socket client{io};
  tcp::socket server{io};
};

TEST_F(SocketPair, QuietPeerTimesOut) {
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(serverReadable(20ms));
  // Allows 5 ms less than the limit for coarse timers.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 15ms);
}

TEST_F(SocketPair, InputOrCloseEndsTheWait) {
  asio::write(client, asio::buffer("GET", 3));
  EXPECT_TRUE(serverReadable(5s));
  char got[3];
  server.read_some(asio::buffer(got));
  EXPECT_FALSE(serverReadable(0ms));  // all of it read
  client.close();
  // A closed peer counts as readable, since a read would return at once with the end.
  EXPECT_TRUE(serverReadable(5s));
}

}  // namespace
}  // namespace planomat::platform
