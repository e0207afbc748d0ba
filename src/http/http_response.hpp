#pragma once

// The response side of one exchange on a connection: buffers a small body so that it gets a
// Content-Length, streams a large one chunked (HTTP/1.1) or close-delimited (HTTP/1.0).

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>

#include "http/http.hpp"
#include "platform/connection_stream.hpp"

namespace planomat::http {

// Bytes of body held back before the response starts streaming.
inline constexpr std::size_t kResponseBufferSize = 32 * 1024;

// What the response must know about the request it answers.
struct Exchange {
  int version = 11;  // 10 or 11
  bool head = false;
  bool clientKeepsAlive = true;  // the request's version and Connection header allow reuse
  bool secure = false;           // over TLS: the answer tells browsers to keep to it
  // Asked when the header goes out: must the connection close after this response anyway?
  std::function<bool()> closeAfterwards;
};

class ConnectionResponse final : public ResponseWriter {
 public:
  using Buffers = platform::ConnectionStream::Buffers;

  ConnectionResponse(platform::ConnectionStream& stream, Exchange exchange);
  ConnectionResponse(const ConnectionResponse&) = delete;
  ConnectionResponse& operator=(const ConnectionResponse&) = delete;

  Headers& headers() override { return headers_; }
  void writeHeader(int status) override;
  void write(std::string_view data) override;
  bool flush() override;
  bool headerWritten() const override { return statusChosen_; }

  // Sends what is still held back and ends the body; called once the handler has returned.
  void finish();

  // Whether the connection can carry another request after this response.
  bool keepsConnection() const { return !closeConnection_ && !failed_; }
  bool headerSent() const { return headerSent_; }

 private:
  bool bodyAllowed() const;
  void sendHeader(bool complete, std::string_view bodyStart);
  void frameBody(bool complete);
  void decideConnection();
  void sendBody(std::string_view data);
  std::string_view keepTail(std::string_view data);
  std::string_view admit(std::string_view data);
  void send(std::initializer_list<std::string_view> pieces);  // at most four
  void send(const Buffers& buffers);
  Buffers frame(std::string_view first, std::string_view second = {});

  platform::ConnectionStream& stream_;
  Exchange exchange_;
  Headers headers_;
  Headers sent_;  // the headers as fixed by writeHeader
  int status_ = 200;
  bool statusChosen_ = false;
  bool headerSent_ = false;
  bool chunked_ = false;
  bool closeConnection_ = false;
  bool failed_ = false;  // the client is gone; later writes are dropped
  std::optional<std::uint64_t> declaredLength_;
  std::uint64_t bodySent_ = 0;
  std::string held_;
  // A chunked body's last bytes, held back so that they go out with the final chunk in one
  // write: a small segment of its own would wait for the client's acknowledgement.
  std::string tail_;
  std::array<char, 24> chunkSize_{};  // the framing of the chunk in send()
};

// A complete plain-text answer the connection gives on its own (400, 431, 505), then closes.
std::string connectionErrorResponse(int status, std::string_view text);

// "Mon, 02 Jan 2006 15:04:05 GMT" for the current time.
std::string httpDate();

}  // namespace planomat::http
