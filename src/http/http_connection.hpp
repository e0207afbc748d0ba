#pragma once

// One accepted connection. It keeps to one of the server's event loops, one step at a time
// on its own strand: reading the header, then the exchange (body, handler, response) with
// blocking reads and writes, which for a short exchange do not wait. A handler that is about
// to wait hands the loop to another thread first (willBlock), so it holds up nobody else.
// Between requests it holds its stream (a TLS one keeps its session state), its timer and no
// request buffer. Over TLS the handshake comes first, under the first request's header limit.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "base/mutex.hpp"
#include "base/thread_annotations.hpp"
#include "http/http_parser.hpp"
#include "http/http_server.hpp"
#include "platform/connection_stream.hpp"

namespace planomat::http {

// A body the handler left unread is drained up to this size; a larger one closes instead.
inline constexpr std::size_t kDrainLimit = 256 * 1024;

class Connection;

// What the connections of one server share with it. Each connection holds it, so it lives
// as long as the last of them.
struct ServerShared {
  explicit ServerShared(ServerSettings serverSettings);

  // The connections open right now.
  std::vector<std::shared_ptr<Connection>> openConnections();

  const ServerSettings settings;
  std::atomic<bool> stopping{false};
  Mutex mutex;
  std::unordered_map<const Connection*, std::weak_ptr<Connection>> connections GUARDED_BY(mutex);
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // `stream`'s socket is open and its executor a strand of the server's I/O context.
  static std::shared_ptr<Connection> open(std::shared_ptr<ServerShared> shared,
                                          std::unique_ptr<platform::ConnectionStream> stream);
  Connection(std::shared_ptr<ServerShared> shared,
             std::unique_ptr<platform::ConnectionStream> stream);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // From any thread: closes the connection if it is waiting for a request.
  void closeIfIdle();

  // From any thread: ends every read and write under way, in whatever state.
  void abort();

 private:
  enum class State { idle, reading, handling, closing };
  enum class Next { keepOpen, close, closeLingering };

  void handshake();
  void awaitRequest(bool deadlineArmed);
  void readRequestStart(bool deadlineArmed);
  void beginRequest(bool deadlineArmed);
  void readHeader();
  void onHeader(const boost::system::error_code& error);
  void refuse(std::string answer);
  std::unique_ptr<RequestParser> newParser() const;
  void dispatch();
  Next exchange();
  void afterExchange(Next next);
  void armHeaderDeadline();
  void awaitHeaderDeadline();
  void closeLingering();
  void lingerRead();
  void close();

  const std::shared_ptr<ServerShared> shared_;
  const std::unique_ptr<platform::ConnectionStream> stream_;
  boost::asio::ip::tcp::socket& socket_;  // the stream's own
  boost::asio::steady_timer deadline_;    // on the socket's strand
  boost::beast::flat_buffer buffer_;
  std::unique_ptr<RequestParser> parser_;  // only while a request is under way
  std::string answer_;                     // the connection's own refusal, while it goes out
  // Touched on the strand only.
  State state_ = State::reading;
  unsigned deadlineRound_ = 0;  // tells a stale expiry from the current one
  bool headerDue_ = false;
  std::chrono::steady_clock::time_point headerDueAt_;
  bool deadlineWaits_ = false;  // for the header's limit
  // Keeps abort(), from another thread, from meeting the socket's close.
  Mutex closing_;
};

}  // namespace planomat::http
