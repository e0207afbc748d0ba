#pragma once

// One accepted connection, served on its own thread with its own io_context so that the
// header read limit is a timer on that context and a slow handler holds up nobody else.

#include <atomic>
#include <cstddef>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "http/http_server.hpp"

namespace planomat::http {

// A body the handler left unread is drained up to this size; a larger one closes instead.
inline constexpr std::size_t kDrainLimit = 256 * 1024;

class Connection {
 public:
  // Both references must outlive the connection.
  Connection(const ServerSettings& settings, const std::atomic<bool>& stopping);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The socket the acceptor fills in.
  boost::asio::ip::tcp::socket& socket() { return socket_; }

  // Serves requests one after another until the client, a limit or the server ends it.
  void serve();

  // From any thread: closes the connection if it is waiting for a request.
  void closeIfIdle();

 private:
  enum class Next { keepOpen, close, closeLingering };

  bool awaitFirstByte();
  Next serveOneRequest();
  void armHeaderDeadline();
  void closeLingering();
  void closeSocket();
  template <typename Start>
  boost::system::error_code await(Start start);

  const ServerSettings& settings_;
  const std::atomic<bool>& stopping_;
  boost::asio::io_context context_;  // first: the socket and timer live on it
  boost::asio::ip::tcp::socket socket_;
  boost::asio::steady_timer deadline_;
  boost::beast::flat_buffer buffer_;
  bool idle_ = true;  // touched only on the connection's thread
};

}  // namespace planomat::http
