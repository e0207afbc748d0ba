#pragma once

// The bytes of one accepted connection: the TCP socket as it is, or TLS over it. The HTTP
// engine reads and writes through this and never needs to know which one it has; a TLS form
// of another library only has to provide the same calls.

#include <array>
#include <cstddef>
#include <functional>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

namespace planomat::platform {

class ConnectionStream {
 public:
  using ErrorCode = boost::system::error_code;
  // At most four pieces: a chunk's size line, its data in two parts (the bytes held back
  // before and the new ones) and its line end.
  using Buffers = std::array<boost::asio::const_buffer, 4>;
  using Transferred = std::function<void(const ErrorCode&, std::size_t)>;
  using Done = std::function<void(const ErrorCode&)>;

  virtual ~ConnectionStream() = default;

  // The TCP socket beneath: its executor, shutdown and close reach the connection whatever
  // runs over it.
  virtual boost::asio::ip::tcp::socket& socket() = 0;
  virtual bool secure() const = 0;

  // Completes at once for plain TCP; the server side of the handshake for TLS.
  virtual void asyncHandshake(Done done) = 0;

  // Input taken from the socket already and not yet handed out: a wait on the socket would
  // not see it.
  virtual bool hasBufferedInput() const = 0;

  virtual void asyncReadSome(boost::asio::mutable_buffer buffer, Transferred done) = 0;
  // Writes all of `buffers`, whose bytes must stay until `done` runs.
  virtual void asyncWriteAll(const Buffers& buffers, Transferred done) = 0;

  virtual std::size_t readSome(boost::asio::mutable_buffer buffer, ErrorCode& error) = 0;
  virtual void writeAll(const Buffers& buffers, ErrorCode& error) = 0;

  // The synchronous read-stream form, for Beast's readers: the first piece that has room.
  template <typename MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, ErrorCode& error) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer piece(*it);
      if (piece.size() > 0) return readSome(piece, error);
    }
    error = {};
    return 0;
  }

  template <typename MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    ErrorCode error;
    std::size_t got = read_some(buffers, error);
    if (error) throw boost::system::system_error(error);
    return got;
  }
};

}  // namespace planomat::platform
