#include "http/http_request.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/read.hpp>

#include "base/ascii.hpp"

namespace planomat::http {
namespace {

namespace beast = boost::beast;

constexpr std::size_t kChunkSize = 16 * 1024;

}  // namespace

ConnectionRequest::ConnectionRequest(RequestParser& parser, platform::ConnectionStream& stream,
                                     beast::flat_buffer& buffer,
                                     std::function<bool()> responseStarted)
    : parser_(parser),
      stream_(stream),
      buffer_(buffer),
      responseStarted_(std::move(responseStarted)) {}

std::string_view ConnectionRequest::method() const { return parser_.method(); }

std::string_view ConnectionRequest::target() const { return parser_.target(); }

std::string ConnectionRequest::remoteAddress() const {
  boost::system::error_code error;
  boost::asio::ip::tcp::endpoint peer = stream_.socket().remote_endpoint(error);
  if (error) return {};
  boost::asio::ip::address address = peer.address();
  // A dual-stack listener sees IPv4 clients as ::ffff:a.b.c.d; they count as a.b.c.d.
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6())
        .to_string();
  }
  return address.to_string();
}

bool ConnectionRequest::readBody(const std::function<bool(std::string_view chunk)>& sink) {
  if (bodyRequested_) return !failed_;
  bodyRequested_ = true;
  if (!parser_.is_done() && expectsContinue() && !responseStarted_()) {
    boost::system::error_code error;
    stream_.writeAll({boost::asio::buffer("HTTP/1.1 100 Continue\r\n\r\n", 25)}, error);
    continueSent_ = true;
    if (error) failed_ = true;
  }
  while (!failed_ && !parser_.is_done()) {
    std::string_view chunk;
    if (!readChunk(chunk)) return false;
    if (!chunk.empty() && !sink(chunk)) return true;
  }
  return !failed_;
}

bool ConnectionRequest::blocksReuse(std::uint64_t limit) const {
  if (failed_) return true;
  if (parser_.is_done()) return false;
  if (expectsContinue() && !continueSent_) return true;
  auto remaining = parser_.content_length_remaining();
  // A chunked body has no known remainder and passes here; drain() counts its bytes instead.
  return remaining && *remaining > limit;
}

bool ConnectionRequest::drain(std::uint64_t limit) {
  if (blocksReuse(limit)) return false;
  std::uint64_t dropped = 0;
  while (!parser_.is_done()) {
    std::string_view chunk;
    if (!readChunk(chunk)) return false;
    dropped += chunk.size();
    if (dropped > limit) return false;
  }
  return true;
}

bool ConnectionRequest::expectsContinue() const {
  auto expect = parser_.headers().get("Expect");
  return parser_.version() == 11 && expect && ascii::equalsIgnoringCase(*expect, "100-continue");
}

bool ConnectionRequest::readChunk(std::string_view& chunk) {
  storage_.resize(kChunkSize);
  parser_.setBodyWindow(storage_.data(), storage_.size());
  boost::system::error_code error;
  beast::http::read(stream_, buffer_, parser_, error);
  if (error == beast::http::error::need_buffer) error = {};
  if (error) {
    failed_ = true;
    return false;
  }
  chunk = std::string_view(storage_.data(), parser_.bodyBytesInWindow());
  return true;
}

}  // namespace planomat::http
