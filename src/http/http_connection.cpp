#include "http/http_connection.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <string>

#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/beast/http/error.hpp>

#include "http/http_request.hpp"
#include "http/http_response.hpp"
#include "logging/log.hpp"
#include "platform/socket_wait.hpp"

namespace planomat::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;

// How long a closing connection keeps reading, so that unread input does not turn the close
// into a reset that destroys the response on its way.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr std::size_t kLingerReadSize = 4096;
// How long a worker waits for a quick client's next request before it gives the connection
// back to the I/O threads, and how much of it one read takes: a small buffer is enough for
// the header of a usual request.
constexpr auto kFollowUpWait = std::chrono::milliseconds(2);
constexpr std::size_t kFollowUpReadSize = 4 * 1024;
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

// A hold on the I/O context itself rather than on the connection's strand. A worker lets go of
// its hold as its last step, and the server may then end and destroy the context at once; a
// strand handle still in the worker's hands would go after it and touch freed memory.
asio::executor_work_guard<asio::io_context::executor_type> holdIo(
    const asio::any_io_executor& executor) {
  return asio::make_work_guard(
      static_cast<asio::io_context&>(asio::query(executor, asio::execution::context)));
}

}  // namespace

ServerShared::ServerShared(ServerSettings serverSettings)
    : settings(std::move(serverSettings)),
      workers(settings.workerIdleLimit, settings.handlerLimit) {}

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

void Connection::abort() {
  asio::post(socket_.get_executor(), [self = shared_from_this()] {
    error_code ignored;
    // Not a close: a worker may be inside a read or write on the socket right now.
    self->socket_.shutdown(asio::socket_base::shutdown_both, ignored);
  });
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

// An idle connection has no limit: wait, without one and without a buffer, until the next
// request begins.
void Connection::awaitRequest(bool deadlineArmed) {
  if (buffer_.size() > 0 || stream_->hasBufferedInput()) {
    beginRequest(deadlineArmed);
    return;
  }
  state_ = State::idle;
  buffer_.shrink_to_fit();
  socket_.async_wait(asio::socket_base::wait_read, [self = shared_from_this(),
                                                    deadlineArmed](const error_code& error) {
    if (error || self->state_ != State::idle) {
      self->close();
      return;
    }
    switch (self->peekRequestByte()) {
      case Peeked::byte:
        break;
      case Peeked::nothing:
        // A late readiness report about bytes read before: still idle, still no limit.
        self->awaitRequest(deadlineArmed);
        return;
      case Peeked::end:
        self->close();
        return;
    }
    self->followsQuickly_ = std::chrono::steady_clock::now() - self->answeredAt_ < kFollowUpWait;
    self->beginRequest(deadlineArmed);
  });
}

// Whether the idle socket's wake brought a byte, without taking it and without blocking.
Connection::Peeked Connection::peekRequestByte() {
  // Input a TLS stream took from the socket already is a byte the socket no longer shows.
  if (stream_->hasBufferedInput()) return Peeked::byte;
  error_code error;
  if (socket_.available(error) > 0 || error) return Peeked::byte;  // a failure: the read tells
  // Nothing waits: a stale report, or the peer's end, which keeps the socket readable. Asked
  // once more after the wait, as a byte may have come in between.
  if (!platform::waitReadable(socket_.native_handle(), std::chrono::milliseconds(0))) {
    return Peeked::nothing;
  }
  return socket_.available(error) > 0 || error ? Peeked::byte : Peeked::end;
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
  headerDue_ = false;
  deadline_.cancel();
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

// The exchange runs on a worker; the work guard keeps the I/O threads until it is back.
void Connection::dispatch() {
  state_ = State::handling;
  if (!submitExchange()) {
    logLine("http: cannot serve request: no worker thread");
    close();
  }
}

// The exchange whose header is in goes to a worker.
bool Connection::submitExchange() {
  auto work = holdIo(socket_.get_executor());
  try {
    return shared_->workers.submit([self = shared_from_this(), work]() mutable {
      self->serveOnWorker();
      self.reset();  // before the guard: the I/O context must outlive every connection
      work.reset();
    });
  } catch (const std::exception&) {
    return false;
  }
}

// On the worker: the exchange, and those that follow quickly enough, then back to the strand.
// While other connections wait for a worker, a next request already in waits behind them
// instead of going round the I/O threads.
void Connection::serveOnWorker() {
  Next next = exchange();
  while (next == Next::keepOpen && takeFollowUp()) {
    if (shared_->workers.jobsWaiting() && submitExchange()) return;
    next = exchange();
  }
  try {
    asio::post(socket_.get_executor(),
               [self = shared_from_this(), next] { self->afterExchange(next); });
  } catch (const std::exception&) {
    // Cannot go back to the I/O threads: the connection ends as the worker's hold goes.
  }
}

// On the worker, after a response that keeps the connection: true when the client's next
// request header is in whole within a moment and needs no refusal; its parser is then set.
// Anything else (a pause, a partial or faulty header, the peer gone) is left, with the bytes
// read so far, to the I/O threads, which handle it as they would have.
bool Connection::takeFollowUp() {
  parser_.reset();
  if (!followsQuickly_ || shared_->stopping.load()) return false;
  // No waiting while other connections wait for a worker: only a request already in is taken.
  auto wait = shared_->workers.jobsWaiting() ? std::chrono::milliseconds(0) : kFollowUpWait;
  error_code error;
  if (buffer_.size() == 0) {
    // No count of the waiting bytes first: that is one more system call per request, and a
    // header longer than the read goes on on the strand.
    std::size_t got = stream_->readQuickly(buffer_.prepare(kFollowUpReadSize), wait, error);
    if (error == asio::error::timed_out) followsQuickly_ = false;
    if (error) return false;  // closed or reset: a read on the strand tells
    buffer_.commit(got);
  }
  auto parser = newParser();
  std::size_t used = parser->putHeader(buffer_.data(), error);
  if (error || !parser->is_header_done() || refusal(*parser)) return false;
  buffer_.consume(used);
  parser_ = std::move(parser);
  return true;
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
  answeredAt_ = std::chrono::steady_clock::now();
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

void Connection::armHeaderDeadline() {
  headerDue_ = true;
  unsigned round = ++deadlineRound_;
  deadline_.expires_after(shared_->settings.headerReadLimit);
  deadline_.async_wait([self = shared_from_this(), round](const error_code& error) {
    // Missed the limit: closed without a response.
    if (!error && self->headerDue_ && self->deadlineRound_ == round) self->close();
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
  error_code ignored;
  socket_.close(ignored);
}

}  // namespace planomat::http
