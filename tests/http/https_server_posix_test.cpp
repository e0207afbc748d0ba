// The HTTP engine over TLS: both protocol versions and nothing older, what a client that does
// not speak TLS gets, the header limit for a handshake or record that stalls, input that TLS
// holds back from a wait on the socket, the TCP socket beneath sending without delay, and a new
// pair taken without dropping a connection.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "http/http_server.hpp"
#include "platform/tls.hpp"
#include "support/accepted_sockets.hpp"
#include "support/loopback_client.hpp"
#include "support/scratch_directory.hpp"
#include "support/serving_server.hpp"
#include "support/test_certificates.hpp"
#include "support/tls_client.hpp"
#include "support/wait.hpp"

namespace planomat::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::TlsClient;

constexpr auto kHeaderLimit = 300ms;
constexpr auto kPatience = 3s;
// The serial numbers the test authority gave the first and the second pair.
constexpr long kFirstSerial = 2;
constexpr long kOtherSerial = 3;

class HttpsServerTest : public ::testing::Test {
 protected:
  HttpsServerTest() : pki(testing::writeTestCertificates(scratch.directory())) {
    copy(pki.certificate, certificate);
    copy(pki.key, key);
  }

  static void hallo(ResponseWriter& response, Request&) { response.write("hallo"); }

  void start(std::chrono::milliseconds watchInterval = 1h, Handler handler = hallo,
             unsigned ioThreads = 0) {
    auto tls = platform::openTlsServer({certificate, key}, [](std::string_view) {});
    ASSERT_TRUE(tls) << tls.error().message;
    ServerSettings settings;
    settings.listen = "127.0.0.1:0";
    settings.headerReadLimit = kHeaderLimit;
    settings.tls = *tls;
    settings.tlsWatchInterval = watchInterval;
    settings.ioThreads = ioThreads;
    settings.handler = std::move(handler);
    ASSERT_TRUE(serving.start(std::move(settings)));
  }

  void TearDown() override { EXPECT_TRUE(serving.stop(1s).has_value()); }

  static void copy(const std::string& from, const std::string& to) {
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
  }

  // The serial of the certificate a new connection is shown; -1 when the handshake failed.
  long servedSerial() {
    TlsClient client(serving.port(), pki.authority);
    if (client.handshake()) return -1;
    return client.serverSerial();
  }

  testing::ScratchDirectory scratch;
  testing::TestCertificates pki;
  std::string certificate = scratch.path("live.pem");
  std::string key = scratch.path("live.key");
  testing::ServingServer serving;
};

TEST_F(HttpsServerTest, ServesTls12And13WithStrictTransportSecurityOnAKeptConnection) {
  start();
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    SCOPED_TRACE(version);
    TlsClient client(serving.port(), pki.authority, version);
    ASSERT_FALSE(client.handshake());
    EXPECT_EQ(SSL_version(client.session()), version);
    for (int round = 0; round < 3; ++round) {  // the later ones are quick follow-ups
      auto response = client.get();
      ASSERT_EQ(response.result_int(), 200u);
      EXPECT_EQ(response.body(), "hallo");
      EXPECT_EQ(response["Strict-Transport-Security"], "max-age=31536000");
    }
  }
}

TEST_F(HttpsServerTest, RefusesTls10And11WithAProtocolVersionAlert) {
  start();
  for (int version : {TLS1_VERSION, TLS1_1_VERSION}) {
    SCOPED_TRACE(version);
    TlsClient client(serving.port(), pki.authority, version);
    auto error = client.handshake();
    ASSERT_TRUE(error);
    EXPECT_NE(error.message().find("protocol version"), std::string::npos) << error.message();
  }
  EXPECT_EQ(servedSerial(), kFirstSerial);
}

TEST_F(HttpsServerTest, PlainHttpOnTheTlsPortIsClosedAndServingGoesOn) {
  start();
  testing::LoopbackClient plain(serving.port(), kPatience);
  auto response = plain.exchange("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_FALSE(response) << "status " << response.status;
  TlsClient client(serving.port(), pki.authority);
  ASSERT_FALSE(client.handshake());
  EXPECT_EQ(client.get().result_int(), 200u);
}

TEST_F(HttpsServerTest, AStalledHandshakeIsClosedLikeASlowHeader) {
  start();
  struct Case {
    const char* name;
    std::string sent;
  };
  const Case cases[] = {
      {"nothing", ""},
      {"the start of a ClientHello", std::string("\x16\x03\x01\x00", 4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::address_v4::loopback(), serving.port()});
    if (!c.sent.empty()) asio::write(socket, asio::buffer(c.sent));
    auto began = std::chrono::steady_clock::now();
    EXPECT_TRUE(testing::closedByPeer(io, socket, kPatience));
    EXPECT_GE(std::chrono::steady_clock::now() - began, kHeaderLimit / 2);
  }
}

// A record the client begins after a response and never finishes: the header limit closes
// the connection as it would a slow header.
TEST_F(HttpsServerTest, ARecordBegunAndNotFinishedIsClosedLikeASlowHeader) {
  start();
  TlsClient client(serving.port(), pki.authority);
  ASSERT_FALSE(client.handshake());
  ASSERT_EQ(client.get().result_int(), 200u);
  asio::write(client.socket(), asio::buffer("\x17\x03\x03", 3));
  EXPECT_TRUE(testing::closedByPeer(client.io(), client.socket(), kPatience));
  EXPECT_EQ(servedSerial(), kFirstSerial);
}

// The same after a run of quick requests, whose connection never went idle for long.
TEST_F(HttpsServerTest, ARecordBegunAfterQuickRequestsIsClosedLikeASlowHeader) {
  start();
  TlsClient client(serving.port(), pki.authority);
  ASSERT_FALSE(client.handshake());
  for (int i = 0; i < 10; ++i) ASSERT_EQ(client.get().result_int(), 200u);
  asio::write(client.socket(), asio::buffer("\x17\x03\x03", 3));
  EXPECT_TRUE(testing::closedByPeer(client.io(), client.socket(), kPatience));
  EXPECT_EQ(servedSerial(), kFirstSerial);
}

// Two records in one segment: the second lies in the TLS buffers, where a wait on the socket
// does not see it.
TEST_F(HttpsServerTest, ARequestHeldInTheTlsBuffersIsServed) {
  start();
  TlsClient client(serving.port(), pki.authority);
  ASSERT_FALSE(client.handshake());
  int on = 1;
  int off = 0;
  ::setsockopt(client.socket().native_handle(), IPPROTO_TCP, TCP_CORK, &on, sizeof on);
  ASSERT_FALSE(client.send("GET /1 HTTP/1.1\r\nHost: a\r\n\r\n"));
  ASSERT_FALSE(client.send("GET /2 HTTP/1.1\r\nHost: a\r\n\r\n"));
  ::setsockopt(client.socket().native_handle(), IPPROTO_TCP, TCP_CORK, &off, sizeof off);
  EXPECT_EQ(client.read().result_int(), 200u);
  EXPECT_EQ(client.read().result_int(), 200u);
}

// A body that comes slowly is awaited off the event loop: with one loop, another client is
// answered while the first one's body is still on its way.
TEST_F(HttpsServerTest, ABodyThatComesSlowlyHoldsUpNoOtherClient) {
  auto echo = [](ResponseWriter& response, Request& request) {
    std::string body;
    (void)request.readBody([&](std::string_view chunk) {
      body += chunk;
      return true;
    });
    response.write(body.empty() ? "hallo" : body);
  };
  start(1h, echo, 1);
  TlsClient slow(serving.port(), pki.authority);
  ASSERT_FALSE(slow.handshake());
  ASSERT_FALSE(slow.send("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nhalb"));
  EXPECT_TRUE(testing::waitUntil([&] { return serving.server().threads() == 2; }));
  TlsClient other(serving.port(), pki.authority);
  ASSERT_FALSE(other.handshake());
  EXPECT_EQ(other.get().body(), "hallo");
  ASSERT_FALSE(slow.send("fertig"));
  EXPECT_EQ(slow.read().body(), "halbfertig");
}

// TLS runs over the same TCP socket, whose option decides whether a response's last small
// record waits for the client's acknowledgement.
TEST_F(HttpsServerTest, AcceptedSocketsSendWithoutDelay) {
  start();
  TlsClient client(serving.port(), pki.authority);
  ASSERT_FALSE(client.handshake());
  ASSERT_FALSE(client.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_EQ(client.read().result_int(), 200u);
  auto accepted = testing::acceptedSockets(serving.port());
  ASSERT_EQ(accepted.size(), 1u);
  int noDelay = 0;
  socklen_t size = sizeof noDelay;
  ASSERT_EQ(::getsockopt(accepted[0], IPPROTO_TCP, TCP_NODELAY, &noDelay, &size), 0);
  EXPECT_NE(noDelay, 0);
}

TEST_F(HttpsServerTest, AReloadKeepsOpenConnectionsAndABrokenPairKeepsTheOneInUse) {
  start();
  TlsClient open(serving.port(), pki.authority);
  ASSERT_FALSE(open.handshake());
  ASSERT_EQ(open.get().result_int(), 200u);

  copy(pki.otherCertificate, certificate);
  copy(pki.otherKey, key);
  ASSERT_TRUE(serving.server().reloadTls());
  EXPECT_EQ(open.get().result_int(), 200u) << "the open connection keeps its session";
  EXPECT_EQ(servedSerial(), kOtherSerial);

  copy(pki.certificate, certificate);  // without its key: a pair that does not match
  EXPECT_FALSE(serving.server().reloadTls());
  EXPECT_EQ(servedSerial(), kOtherSerial);
  EXPECT_EQ(open.get().result_int(), 200u);
}

TEST_F(HttpsServerTest, ChangedFilesAreTakenWithoutBeingAsked) {
  start(20ms);
  EXPECT_EQ(servedSerial(), kFirstSerial);
  copy(pki.otherCertificate, certificate);
  copy(pki.otherKey, key);
  EXPECT_TRUE(testing::waitUntil([&] { return servedSerial() == kOtherSerial; }, kPatience, 20ms));
}

}  // namespace
}  // namespace planomat::http
