#pragma once

// A plain HTTP/1.1 client over loopback for tests: requests go out byte for byte as written,
// so nothing is tidied on the way; the response is read with its raw header fields.

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace planomat::testing {

struct RawResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string error;  // set when no complete response arrived

  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (key.size() == name.size() &&
          std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) ==
                   std::tolower(static_cast<unsigned char>(b));
          })) {
        return value;
      }
    }
    return std::nullopt;
  }
};

// One keep-alive connection to 127.0.0.1:port.
class LoopbackClient {
 public:
  explicit LoopbackClient(std::uint16_t port) : socket_(io_) {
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
    boost::system::error_code ec;
    boost::asio::write(socket_, boost::asio::buffer(raw.data(), raw.size()), ec);
    if (ec) {
      response.error = "write: " + ec.message();
      return response;
    }
    return read();
  }

  RawResponse read() {
    RawResponse response;
    namespace http = boost::beast::http;
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    boost::system::error_code ec;
    http::read(socket_, buffer_, parser, ec);
    if (ec) {
      response.error = "read: " + ec.message();
      return response;
    }
    auto message = parser.release();
    response.status = static_cast<int>(message.result_int());
    for (const auto& field : message) {
      response.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    response.body = std::move(message.body());
    return response;
  }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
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
