#pragma once

// A plain HTTP/1.1 client over loopback for tests: requests go out byte for byte as written,
// so nothing is tidied on the way; the response is read with its raw header fields. Every
// step has a time limit, so a server that never answers fails the test instead of hanging it.

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "http/http.hpp"

namespace planomat::testing {

struct RawResponse {
  int status = 0;
  unsigned version = 0;  // 11 for HTTP/1.1
  http::Headers headers;
  std::string body;
  std::string error;  // set when no complete response arrived

  // Whether a complete response arrived.
  explicit operator bool() const { return error.empty(); }

  std::optional<std::string> header(std::string_view name) const {
    auto value = headers.get(name);
    return value ? std::optional<std::string>(*value) : std::nullopt;
  }
};

// One keep-alive connection to 127.0.0.1:port.
class LoopbackClient {
 public:
  using FailureReport = std::function<void(const std::string&)>;

  // `patience`: how long each step waits for the server. `reportFailure` hears of a failed
  // send, for tests that do not look at what send returns.
  explicit LoopbackClient(std::uint16_t port,
                          std::chrono::steady_clock::duration patience = std::chrono::seconds(30),
                          FailureReport reportFailure = {})
      : socket_(io_), patience_(patience), reportFailure_(std::move(reportFailure)) {
    boost::system::error_code ec;
    socket_.connect({boost::asio::ip::address_v4::loopback(), port}, ec);
    connectError_ = ec.message();
    connected_ = !ec;
  }

  bool connected() const { return connected_; }

  // Sends `raw` exactly and reads one response.
  RawResponse exchange(std::string_view raw) {
    RawResponse response;
    if (!connected_) {
      response.error = "connect: " + connectError_;
      return response;
    }
    if (auto ec = write(raw)) {
      response.error = "write: " + ec.message();
      return response;
    }
    return read();
  }

  // Sends `raw` exactly; false (and a report) when it did not all go out.
  bool send(std::string_view raw) {
    std::string failure;
    if (!connected_) {
      failure = "connect: " + connectError_;
    } else if (auto ec = write(raw)) {
      failure = "write: " + ec.message();
    }
    if (!failure.empty() && reportFailure_) reportFailure_(failure);
    return failure.empty();
  }

  // One response; for the answer to a HEAD request pass `head`, as it has no body to read.
  RawResponse read(bool head = false) {
    RawResponse response;
    namespace beast_http = boost::beast::http;
    beast_http::response_parser<beast_http::string_body> parser;
    parser.body_limit(boost::none);
    parser.skip(head);
    auto ec = run([&](auto done) { beast_http::async_read(socket_, buffer_, parser, done); });
    if (ec) {
      response.error = "read: " + ec.message();
      return response;
    }
    auto message = parser.release();
    response.status = static_cast<int>(message.result_int());
    response.version = message.version();
    for (const auto& field : message) {
      response.headers.add(std::string_view(field.name_string().data(), field.name_string().size()),
                           std::string_view(field.value().data(), field.value().size()));
    }
    response.body = std::move(message.body());
    return response;
  }

  // True when the server closes the connection without sending anything more.
  bool closesSilently() {
    std::array<char, 1> byte;
    if (buffer_.size() > 0) return false;
    auto ec = run([&](auto done) { socket_.async_read_some(boost::asio::buffer(byte), done); });
    return ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset;
  }

  // Whatever has arrived once it holds `text` (or the server closed or stayed silent too
  // long), the bytes of the response as they came, framing included.
  std::string readUntil(std::string_view text) {
    std::array<char, 4096> chunk;
    while (received_.find(text) == std::string::npos) {
      std::size_t got = 0;
      auto ec =
          run([&](auto done) { socket_.async_read_some(boost::asio::buffer(chunk), done); }, &got);
      received_.append(chunk.data(), got);
      if (ec) break;
    }
    return received_;
  }

  // Whatever arrives until the server closes the connection (or stays silent too long).
  std::string readToClose() {
    std::string data = boost::beast::buffers_to_string(buffer_.data());
    std::array<char, 4096> chunk;
    for (;;) {
      std::size_t got = 0;
      auto ec =
          run([&](auto done) { socket_.async_read_some(boost::asio::buffer(chunk), done); }, &got);
      data.append(chunk.data(), got);
      if (ec) return data;
    }
  }

  void close() {
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

 private:
  boost::system::error_code write(std::string_view raw) {
    return run([&](auto done) {
      boost::asio::async_write(socket_, boost::asio::buffer(raw.data(), raw.size()), done);
    });
  }

  // Runs one asynchronous step to its end or until the patience runs out.
  template <typename Start>
  boost::system::error_code run(Start start, std::size_t* transferred = nullptr) {
    std::optional<boost::system::error_code> result;
    start([&](boost::system::error_code ec, std::size_t count) {
      result = ec;
      if (transferred) *transferred = count;
    });
    io_.restart();
    io_.run_for(patience_);
    if (result) return *result;
    // Cancelled, the step still ends through its handler; wait for that before going on.
    boost::system::error_code ignored;
    socket_.cancel(ignored);
    io_.restart();
    io_.run();
    return boost::asio::error::timed_out;
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
  std::string received_;  // what readUntil() has read so far
  std::chrono::steady_clock::duration patience_;
  FailureReport reportFailure_;
  bool connected_ = false;
  std::string connectError_;
};

// A request as a client would send it; `authorization` is the whole header value, if any.
inline std::string rawRequest(std::string_view method, std::string_view target,
                              std::string_view authorization, std::string_view contentType = {},
                              std::string_view body = {}) {
  std::string raw;
  raw.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  if (!authorization.empty()) raw.append("Authorization: ").append(authorization).append("\r\n");
  if (!contentType.empty()) raw.append("Content-Type: ").append(contentType).append("\r\n");
  if (!body.empty() || method == "POST") {
    raw.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  }
  raw.append("\r\n").append(body);
  return raw;
}

}  // namespace planomat::testing
