#include "http/http_connection.hpp"

#include <array>
#include <chrono>
#include <exception>
#include <optional>
#include <string>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include "common/log.hpp"
#include "http/http_request.hpp"
#include "http/http_response.hpp"

namespace planomat::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;

// How long a closing connection keeps reading, so that unread input does not turn the close
// into a reset that destroys the response on its way.
constexpr auto kLingerTime = std::chrono::milliseconds(500);

bool isParseError(const error_code& error) {
  return error.category() ==
             beast::http::make_error_code(beast::http::error::bad_target).category() &&
         error != beast::http::error::end_of_stream && error != beast::http::error::partial_message;
}

// The connection's own answer to a request it cannot hand to the handler, or none.
std::optional<std::string> refusal(const error_code& error) {
  if (error == beast::http::error::header_limit) {
    return connectionErrorResponse(431, "431 Request Header Fields Too Large");
  }
  if (isParseError(error)) return connectionErrorResponse(400, "400 Bad Request");
  return std::nullopt;
}

std::optional<std::string> refusal(const RequestParser& parser) {
  if (parser.version() / 10 != 1) {
    return connectionErrorResponse(505, "505 HTTP Version Not Supported");
  }
  if (parser.version() == 11 && !parser.headers().get("Host")) {
    return connectionErrorResponse(400, "400 Bad Request: missing required Host header");
  }
  switch (parser.framing()) {
    case Framing::sound:
      break;
    case Framing::badTransferEncoding:
      return connectionErrorResponse(400, "400 Bad Request: invalid Transfer-Encoding");
    case Framing::unknownTransferCoding:
      return connectionErrorResponse(501, "501 Not Implemented: unsupported transfer encoding");
    case Framing::duplicateHost:
      return connectionErrorResponse(400, "400 Bad Request: too many Host headers");
  }
  return std::nullopt;
}

// A handler that throws loses its connection, not the process.
bool runHandler(const Handler& handler, ResponseWriter& response, Request& request) {
  try {
    handler(response, request);
    return true;
  } catch (const std::exception& error) {
    logLine(std::string("http: handler failed: ") + error.what());
  } catch (...) {
    logLine("http: handler failed");
  }
  return false;
}

}  // namespace

// Runs one asynchronous operation to its end on this connection's context, letting the
// deadline and posted closes run meanwhile.
template <typename Start>
error_code Connection::await(Start start) {
  std::optional<error_code> result;
  start([&result](error_code error, auto&&...) { result = error; });
  while (!result) {
    if (context_.stopped()) context_.restart();
    if (context_.run_one() == 0 && !result) return asio::error::operation_aborted;
  }
  return *result;
}

Connection::Connection(const ServerSettings& settings, const std::atomic<bool>& stopping)
    : settings_(settings), stopping_(stopping), socket_(context_), deadline_(context_) {}

void Connection::serve() {
  armHeaderDeadline();  // the first request's limit counts from the accept
  for (bool first = true;; first = false) {
    if (!first && stopping_.load()) break;
    if (!awaitFirstByte()) break;
    if (!first) armHeaderDeadline();  // a later one's from its first byte
    Next next = serveOneRequest();
    if (next == Next::closeLingering) closeLingering();
    if (next != Next::keepOpen) break;
  }
  closeSocket();
}

void Connection::closeIfIdle() {
  asio::post(context_, [this] {
    if (idle_) closeSocket();
  });
}

// An idle connection has no limit: wait, without one, until the next request begins.
bool Connection::awaitFirstByte() {
  if (buffer_.size() > 0) {
    idle_ = false;
    return true;
  }
  idle_ = true;
  auto error = await([&](auto done) { socket_.async_wait(asio::socket_base::wait_read, done); });
  idle_ = false;
  return !error;
}

Connection::Next Connection::serveOneRequest() {
  RequestParser parser;
  parser.header_limit(static_cast<std::uint32_t>(settings_.headerSizeLimit));
  parser.body_limit(boost::none);  // callers bound what they keep
  auto error =
      await([&](auto done) { beast::http::async_read_header(socket_, buffer_, parser, done); });
  deadline_.cancel();
  if (error) {
    auto answer = refusal(error);
    if (!answer) return Next::close;  // timed out, or the client went away
    asio::write(socket_, asio::buffer(*answer), error);
    return Next::closeLingering;
  }
  if (auto answer = refusal(parser)) {
    asio::write(socket_, asio::buffer(*answer), error);
    return Next::closeLingering;
  }

  std::optional<ConnectionResponse> response;
  ConnectionRequest request(parser, socket_, buffer_, [&] { return response->headerSent(); });
  Exchange exchange{
      .version = parser.version(),
      .head = parser.method() == "HEAD",
      .clientKeepsAlive = parser.keep_alive(),
      .closeAfterwards = [&] { return stopping_.load() || request.blocksReuse(kDrainLimit); },
  };
  response.emplace(socket_, std::move(exchange));
  if (!runHandler(settings_.handler, *response, request)) return Next::close;
  response->finish();
  if (!response->keepsConnection()) return Next::closeLingering;
  if (!request.drain(kDrainLimit)) return Next::closeLingering;
  return Next::keepOpen;
}

void Connection::armHeaderDeadline() {
  deadline_.expires_after(settings_.headerReadLimit);
  deadline_.async_wait([this](error_code error) {
    if (!error) closeSocket();  // missed the limit: closed without a response
  });
}

void Connection::closeLingering() {
  error_code ignored;
  socket_.shutdown(asio::socket_base::shutdown_send, ignored);
  deadline_.expires_after(kLingerTime);
  deadline_.async_wait([this](error_code error) {
    if (!error) closeSocket();
  });
  std::array<char, 4096> dropped;
  for (;;) {
    auto error = await([&](auto done) { socket_.async_read_some(asio::buffer(dropped), done); });
    if (error) break;
  }
  deadline_.cancel();
}

void Connection::closeSocket() {
  error_code ignored;
  socket_.close(ignored);
}

}  // namespace planomat::http
