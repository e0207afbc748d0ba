// The login throttle behind the real server, with wrong passwords from twice as many client
// addresses of the loopback network (Linux answers on all of 127/8) as its table holds: the table
// stays at its bound, dropping the oldest, and the server keeps answering. The memory that
// 100,000 addresses take is measured by bench/access_bench.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_source_posix.hpp"
#include "support/serving_server.hpp"
#include "support/test_service.hpp"
#include "web/router.hpp"

namespace planomat {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::address_v4;
using testing::loopbackSource;
using testing::statusFrom;

// The throttle's default bound, and twice as many addresses.
constexpr std::size_t kTableBound = 10000;
constexpr int kAddresses = 2 * static_cast<int>(kTableBound);
constexpr int kClients = 8;

TEST(ThrottleSources, TwiceTheBoundOfAddressesKeepTheTableAtItsBoundDroppingTheOldest) {
  testing::TestService test;
  Service& service = test.service;
  testing::ServingServer server;
  ASSERT_TRUE(server.startOnLoopback(buildRouter(service)));
  const std::string right = testing::TestCredentials{}.authorization();
  const std::string wrong = testing::basic("admin:falsch");
  const address_v4 locked = boost::asio::ip::make_address_v4("127.0.0.2");
  for (int i = 0; i < 10; ++i) EXPECT_EQ(statusFrom(server.port(), locked, wrong), 401);
  EXPECT_EQ(statusFrom(server.port(), locked, right), 429);

  std::atomic<int> unauthorized{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (int n = c; n < kAddresses; n += kClients) {
        if (statusFrom(server.port(), loopbackSource(n), wrong) == 401) ++unauthorized;
      }
    });
  }
  for (auto& client : clients) client.join();
  EXPECT_EQ(unauthorized, kAddresses);
  EXPECT_EQ(service.access->authenticator.throttledAddresses(), kTableBound);
  // The locked address was the oldest of all and has gone.
  EXPECT_EQ(statusFrom(server.port(), locked, right), 200);
  EXPECT_EQ(statusFrom(server.port(), address_v4::loopback(), right), 200);
  EXPECT_EQ(service.access->authenticator.failures(), static_cast<std::uint64_t>(kAddresses + 10));
}

}  // namespace
}  // namespace planomat
