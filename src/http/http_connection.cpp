#include "http/http_connection.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <string>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/http/error.hpp>

#include "http/http_request.hpp"
#include "http/http_response.hpp"
#include "http/io_loops.hpp"
#include "logging/log.hpp"

namespace planomat::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;

// How long a closing connection keeps reading, so that unread input does not turn the close
// into a reset that destroys the response on its way.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr std::size_t kLingerReadSize = 4096;
// What one read of a header takes: at least a little, at most what a busy client sends at once.
constexpr std::size_t kMinHeaderRead = 512;
constexpr std::size_t kMaxHeaderRead = 64 * 1024;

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
    case Framing::transferEncodingInHttp10:
      return connectionErrorResponse(400, "400 Bad Request: Transfer-Encoding in HTTP/1.0");
    case Framing::badContentLength:
      return connectionErrorResponse(400, "400 Bad Request: invalid Content-Length");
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

ServerShared::ServerShared(ServerSettings serverSettings) : settings(std::move(serverSettings)) {}

std::vector<std::shared_ptr<Connection>> ServerShared::openConnections() {
  std::vector<std::shared_ptr<Connection>> open;
  MutexLock lock(mutex);
  open.reserve(connections.size());
  for (const auto& [key, connection] : connections) {
    if (auto alive = connection.lock()) open.push_back(std::move(alive));
  }
  return open;
}

std::shared_ptr<Connection> Connection::open(std::shared_ptr<ServerShared> shared,
                                             std::unique_ptr<platform::ConnectionStream> stream) {
  auto connection = std::make_shared<Connection>(shared, std::move(stream));
  {
    MutexLock lock(shared->mutex);
    shared->connections.emplace(connection.get(), connection);
  }
  asio::post(connection->socket_.get_executor(), [connection] {
    if (connection->shared_->stopping.load()) {
      connection->close();
      return;
    }
    connection->armHeaderDeadline();  // the first request's limit counts from the accept
    connection->handshake();
  });
  return connection;
}

// Without Nagle's algorithm: a response's last small segment would otherwise wait for the
// acknowledgement of the one before, which a client may delay by 40 ms. TLS or not, the option
// belongs to the TCP socket beneath.
Connection::Connection(std::shared_ptr<ServerShared> shared,
                       std::unique_ptr<platform::ConnectionStream> stream)
    : shared_(std::move(shared)),
      stream_(std::move(stream)),
      socket_(stream_->socket()),
      deadline_(socket_.get_executor()) {
  error_code ignored;  // a socket without the option still serves, only slower
  socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
}

Connection::~Connection() {
  MutexLock lock(shared_->mutex);
  shared_->connections.erase(this);
}

void Connection::closeIfIdle() {
  asio::post(socket_.get_executor(), [self = shared_from_this()] {
    if (self->state_ == State::idle) self->close();
  });
}

// Not through the strand, which a handler waiting in a read or write holds; and not a close,
// which would pull the socket from under it.
void Connection::abort() {
  MutexLock lock(closing_);
  error_code ignored;
  if (socket_.is_open()) socket_.shutdown(asio::socket_base::shutdown_both, ignored);
}

// A handshake that stalls runs into the first request's header limit, as a slow header does.
void Connection::handshake() {
  stream_->asyncHandshake([self = shared_from_this()](const error_code& error) {
    if (error || !self->socket_.is_open()) {
      self->close();  // not TLS, an old protocol, no shared cipher, or timed out
      return;
    }
    self->awaitRequest(true);
  });
}

// An idle connection has no limit: wait, without one and without a buffer, until the socket
// is readable.
void Connection::awaitRequest(bool deadlineArmed) {
  if (buffer_.size() > 0 || stream_->hasBufferedInput()) {
    beginRequest(deadlineArmed);
    return;
  }
  state_ = State::idle;
  buffer_.shrink_to_fit();
  socket_.async_wait(asio::socket_base::wait_read,
                     [self = shared_from_this(), deadlineArmed](const error_code& error) {
                       if (error || self->state_ != State::idle) {
                         self->close();
                         return;
                       }
                       self->readRequestStart(deadlineArmed);
                     });
}

// Still idle until a byte is in: a readiness report about bytes read before leaves this read
// waiting, with no limit. Over TLS the first bytes of a record begin a request although none
// of it can be read before the record is whole, so they start its limit here.
void Connection::readRequestStart(bool deadlineArmed) {
  if (!deadlineArmed && stream_->secure()) {
    error_code error;
    if (socket_.available(error) > 0) {
      armHeaderDeadline();
      deadlineArmed = true;
    }
  }
  stream_->asyncReadSome(
      buffer_.prepare(kMinHeaderRead),
      [self = shared_from_this(), deadlineArmed](const error_code& error, std::size_t got) {
        if (error || self->state_ != State::idle) {
          self->close();  // the peer's end, a failure, or closed while idle
          return;
        }
        self->buffer_.commit(got);
        self->beginRequest(deadlineArmed);
      });
}

void Connection::beginRequest(bool deadlineArmed) {
  state_ = State::reading;
  if (!deadlineArmed) armHeaderDeadline();  // a later request's limit counts from its first byte
  parser_ = newParser();
  readHeader();
}

// The header goes to the parser as it arrives, through putHeader, so its limit holds however
// the client's bytes are split.
void Connection::readHeader() {
  if (buffer_.size() > 0) {
    error_code error;
    buffer_.consume(parser_->putHeader(buffer_.data(), error));
    if (error != beast::http::error::need_more) {
      onHeader(error);
      return;
    }
  }
  std::size_t room =
      std::clamp<std::size_t>(buffer_.capacity() - buffer_.size(), kMinHeaderRead, kMaxHeaderRead);
  stream_->asyncReadSome(buffer_.prepare(room),
                         [self = shared_from_this()](const error_code& error, std::size_t got) {
                           if (error) {
                             self->onHeader(error);
                             return;
                           }
                           self->buffer_.commit(got);
                           self->readHeader();
                         });
}

void Connection::onHeader(const error_code& error) {
  headerDue_ = false;  // the timer, if it waits, finds nothing due
  if (error || !socket_.is_open()) {
    if (auto answer = refusal(error)) {
      refuse(std::move(*answer));
    } else {
      close();  // timed out, or the client went away
    }
    return;
  }
  if (auto answer = refusal(*parser_)) {
    refuse(std::move(*answer));
    return;
  }
  dispatch();
}

void Connection::refuse(std::string answer) {
  state_ = State::closing;
  parser_.reset();
  answer_ = std::move(answer);
  stream_->asyncWriteAll({asio::buffer(answer_)},
                         [self = shared_from_this()](const error_code& error, std::size_t) {
                           self->answer_ = std::string();
                           if (error) {
                             self->close();
                           } else {
                             self->closeLingering();
                           }
                         });
}

std::unique_ptr<RequestParser> Connection::newParser() const {
  auto parser = std::make_unique<RequestParser>(shared_->settings.headerSizeLimit);
  parser->body_limit(boost::none);  // handlers bound what they keep
  return parser;
}

// On the loop's thread. A handler that is about to wait gives the loop away (willBlock), and
// this thread goes on with the connection alone, the strand keeping its steps in order.
void Connection::dispatch() {
  state_ = State::handling;
  Next next = Next::close;
  {
    IoLoops::Exchange watched;
    next = exchange();
  }
  afterExchange(next);
}

Connection::Next Connection::exchange() {
  RequestParser& parser = *parser_;
  std::optional<ConnectionResponse> response;
  ConnectionRequest request(parser, *stream_, buffer_, [&] { return response->headerSent(); });
  Exchange exchange{
      .version = parser.version(),
      .head = parser.method() == "HEAD",
      .clientKeepsAlive = parser.keep_alive(),
      .secure = stream_->secure(),
      .closeAfterwards =
          [&] { return shared_->stopping.load() || request.blocksReuse(kDrainLimit); },
  };
  response.emplace(*stream_, std::move(exchange));
  if (!runHandler(shared_->settings.handler, *response, request)) return Next::close;
  response->finish();
  if (!response->keepsConnection()) return Next::closeLingering;
  if (!request.drain(kDrainLimit)) return Next::closeLingering;
  return Next::keepOpen;
}

void Connection::afterExchange(Next next) {
  parser_.reset();
  if (next == Next::keepOpen && shared_->stopping.load()) next = Next::close;
  switch (next) {
    case Next::keepOpen:
      awaitRequest(false);
      return;
    case Next::closeLingering:
      closeLingering();
      return;
    case Next::close:
      close();
      return;
  }
}

// The limit is a time that the timer looks at when it expires, so that a connection's many
// short requests neither set nor cancel a timer each: one waits, and waits again for a later
// request's limit if that one is still due.
void Connection::armHeaderDeadline() {
  headerDue_ = true;
  headerDueAt_ = std::chrono::steady_clock::now() + shared_->settings.headerReadLimit;
  if (!deadlineWaits_) awaitHeaderDeadline();
}

void Connection::awaitHeaderDeadline() {
  deadlineWaits_ = true;
  unsigned round = deadlineRound_;
  deadline_.expires_at(headerDueAt_);
  deadline_.async_wait([self = shared_from_this(), round](const error_code& error) {
    if (self->deadlineRound_ != round) return;  // the linger's wait took its place
    self->deadlineWaits_ = false;
    if (error || !self->headerDue_) return;
    if (std::chrono::steady_clock::now() < self->headerDueAt_) {
      self->awaitHeaderDeadline();
      return;
    }
    self->close();  // missed the limit: closed without a response
  });
}

void Connection::closeLingering() {
  state_ = State::closing;
  error_code ignored;
  socket_.shutdown(asio::socket_base::shutdown_send, ignored);
  ++deadlineRound_;
  deadline_.expires_after(kLingerTime);
  deadline_.async_wait([self = shared_from_this()](const error_code& error) {
    if (!error) self->close();
  });
  buffer_.clear();
  lingerRead();
}

void Connection::lingerRead() {
  // Over TLS this reads the records under the TCP socket, as nothing more is answered.
  socket_.async_read_some(buffer_.prepare(kLingerReadSize),
                          [self = shared_from_this()](const error_code& error, std::size_t) {
                            if (error) {
                              self->close();
                              return;
                            }
                            self->lingerRead();  // dropped: prepare() reuses the same space
                          });
}

void Connection::close() {
  state_ = State::closing;
  headerDue_ = false;
  deadline_.cancel();
  MutexLock lock(closing_);
  error_code ignored;
  socket_.close(ignored);
}

}  // namespace planomat::http
