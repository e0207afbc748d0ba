#pragma once

// A TLS client over loopback for tests, that trusts the test authority only. Every step has a
// time limit, so a server that never answers fails the test instead of hanging it.

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

namespace planomat::testing {

// Runs the asynchronous step that `start` begins, for at most `limit`; timed_out when it had
// not completed by then, and the step is cancelled.
template <typename Start>
boost::system::error_code withinLimit(boost::asio::io_context& io,
                                      boost::asio::ip::tcp::socket& socket, Start start,
                                      std::chrono::steady_clock::duration limit) {
  boost::system::error_code result = boost::asio::error::timed_out;
  bool done = false;
  io.restart();
  start([&](const boost::system::error_code& error, auto&&...) {
    result = error;
    done = true;
  });
  io.run_for(limit);
  if (!done) {
    boost::system::error_code ignored;
    socket.cancel(ignored);
    io.restart();
    io.run();
    result = boost::asio::error::timed_out;
  }
  return result;
}

// Whether the peer closes `socket` within `limit`; what it sends first is read and dropped.
inline bool closedByPeer(boost::asio::io_context& io, boost::asio::ip::tcp::socket& socket,
                         std::chrono::steady_clock::duration limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  char sink[1024];
  for (;;) {
    auto error = withinLimit(
        io, socket,
        [&](auto done) { socket.async_read_some(boost::asio::buffer(sink), std::move(done)); },
        deadline - std::chrono::steady_clock::now());
    if (error == boost::asio::error::eof || error == boost::asio::error::connection_reset)
      return true;
    if (error) return false;
  }
}

class TlsClient {
 public:
  using Response = boost::beast::http::response<boost::beast::http::string_body>;

  // Only `version` (TLS1_VERSION ... TLS1_3_VERSION) is offered; 0 offers what OpenSSL allows.
  TlsClient(std::uint16_t port, const std::string& authority, int version = 0)
      : context_(boost::asio::ssl::context::tls_client) {
    context_.load_verify_file(authority);
    context_.set_verify_mode(boost::asio::ssl::verify_peer);
    if (version != 0) {
      // The old versions need the lowest security level even to be offered.
      SSL_CTX_set_security_level(context_.native_handle(), 0);
      SSL_CTX_set_cipher_list(context_.native_handle(), "DEFAULT@SECLEVEL=0");
      SSL_CTX_set_min_proto_version(context_.native_handle(), version);
      SSL_CTX_set_max_proto_version(context_.native_handle(), version);
    }
    stream_.emplace(io_, context_);  // takes the context's settings as they are now
    boost::system::error_code error;
    socket().connect({boost::asio::ip::address_v4::loopback(), port}, error);
    connected_ = !error;
  }

  boost::asio::ip::tcp::socket& socket() { return stream_->next_layer(); }
  SSL* session() { return stream_->native_handle(); }
  bool connected() const { return connected_; }

  boost::asio::io_context& io() { return io_; }

  boost::system::error_code handshake() {
    return step([&](auto done) {
      stream_->async_handshake(boost::asio::ssl::stream_base::client, std::move(done));
    });
  }

  // The serial number of the certificate the server showed; -1 without one.
  long serverSerial() {
    X509* certificate = SSL_get1_peer_certificate(session());
    if (!certificate) return -1;
    long serial = ASN1_INTEGER_get(X509_get0_serialNumber(certificate));
    X509_free(certificate);
    return serial;
  }

  boost::system::error_code send(std::string_view raw) {
    return step([&](auto done) {
      boost::asio::async_write(*stream_, boost::asio::buffer(raw.data(), raw.size()),
                               std::move(done));
    });
  }

  // One response; its result is 0 when none came whole.
  Response read() {
    Response response;
    auto error = step([&](auto done) {
      boost::beast::http::async_read(*stream_, buffer_, response, std::move(done));
    });
    if (error) response.result(0u);
    return response;
  }

  Response get(std::string_view path = "/") {
    std::string request = "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (!send(request)) return read();
    Response none;
    none.result(0u);
    return none;
  }

 private:
  template <typename Start>
  boost::system::error_code step(Start start) {
    return withinLimit(io_, socket(), start, std::chrono::seconds(5));
  }

  boost::asio::io_context io_;
  boost::asio::ssl::context context_;
  std::optional<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>> stream_;
  boost::beast::flat_buffer buffer_;
  bool connected_ = false;
};

}  // namespace planomat::testing
