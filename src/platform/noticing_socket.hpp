#pragma once

// The TCP socket under a connection's stream, for its synchronous reads and writes. One that
// would have to wait says so first (the notice), so that the server can move other work off
// the thread, and then waits as long as it takes; one that need not wait costs what it does
// on a plain socket.

#include <cstddef>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace planomat::platform {

using WaitNotice = void (*)();

class NoticingSocket {
 public:
  using executor_type = boost::asio::ip::tcp::socket::executor_type;
  using lowest_layer_type = boost::asio::ip::tcp::socket::lowest_layer_type;
  using ErrorCode = boost::system::error_code;

  // A socket that cannot be told not to block reads and writes without a notice.
  NoticingSocket(boost::asio::ip::tcp::socket socket, WaitNotice beforeWait)
      : socket_(std::move(socket)), beforeWait_(beforeWait) {
    ErrorCode ignored;
    socket_.non_blocking(true, ignored);
  }

  executor_type get_executor() { return socket_.get_executor(); }
  lowest_layer_type& lowest_layer() { return socket_.lowest_layer(); }
  const lowest_layer_type& lowest_layer() const { return socket_.lowest_layer(); }
  boost::asio::ip::tcp::socket& socket() { return socket_; }

  template <typename MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, ErrorCode& error) {
    return patiently([&] { return socket_.read_some(buffers, error); }, error);
  }

  template <typename ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers, ErrorCode& error) {
    return patiently([&] { return socket_.write_some(buffers, error); }, error);
  }

  template <typename MutableBuffers, typename Handler>
  auto async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    return socket_.async_read_some(buffers, std::forward<Handler>(handler));
  }

  template <typename ConstBuffers, typename Handler>
  auto async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    return socket_.async_write_some(buffers, std::forward<Handler>(handler));
  }

 private:
  // The step once without waiting; if it would have to, the notice, then the step in blocking
  // mode, which waits inside the system call.
  template <typename Step>
  std::size_t patiently(const Step& step, ErrorCode& error) {
    std::size_t done = step();
    if (error != boost::asio::error::would_block) return done;
    if (beforeWait_) beforeWait_();
    ErrorCode ignored;
    socket_.non_blocking(false, ignored);
    done = step();
    socket_.non_blocking(true, ignored);
    return done;
  }

  boost::asio::ip::tcp::socket socket_;
  const WaitNotice beforeWait_;
};

}  // namespace planomat::platform
