#pragma once

// The request side of one exchange: the parsed header, and a body read from the connection
// only when the handler asks for it.

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include <boost/beast/core/flat_buffer.hpp>

#include "http/http.hpp"
#include "http/http_parser.hpp"
#include "platform/connection_stream.hpp"

namespace planomat::http {

class ConnectionRequest final : public Request {
 public:
  // `responseStarted` tells whether the response header has gone out (no "100 Continue" then).
  ConnectionRequest(RequestParser& parser, platform::ConnectionStream& stream,
                    boost::beast::flat_buffer& buffer, std::function<bool()> responseStarted);

  std::string_view method() const override;
  std::string_view target() const override;
  const Headers& headers() const override { return parser_.headers(); }
  bool readBody(const std::function<bool(std::string_view chunk)>& sink) override;
  std::string remoteAddress() const override;

  // Whether the body, or what is left of it, keeps the connection from carrying another
  // request: it is larger than `limit`, its client waits for a "100 Continue", or reading it
  // failed.
  bool blocksReuse(std::uint64_t limit) const;

  // Reads and drops the rest of the body, up to `limit` bytes; false if it did not end there.
  bool drain(std::uint64_t limit);

 private:
  bool expectsContinue() const;
  // Reads the next piece of body into `chunk`; false on a read error.
  bool readChunk(std::string_view& chunk);

  RequestParser& parser_;
  platform::ConnectionStream& stream_;
  boost::beast::flat_buffer& buffer_;
  std::function<bool()> responseStarted_;
  std::vector<char> storage_;  // one chunk of body at a time
  bool bodyRequested_ = false;
  bool continueSent_ = false;
  bool failed_ = false;
};

}  // namespace planomat::http
