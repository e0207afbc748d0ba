#include "http/plain_stream.hpp"

#include <limits>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

namespace planomat::http {
namespace {

namespace asio = boost::asio;
using ErrorCode = platform::ConnectionStream::ErrorCode;

// Asio's own conditions write at most 64 KiB per system call; a piece of a few MiB goes to
// the socket in as few calls as it takes.
std::size_t untilAllIsWritten(const ErrorCode& error, std::size_t) {
  return error ? 0 : std::numeric_limits<std::size_t>::max();
}

class PlainStream final : public platform::ConnectionStream {
 public:
  PlainStream(asio::ip::tcp::socket socket, platform::WaitNotice beforeWait)
      : socket_(std::move(socket), beforeWait) {}

  asio::ip::tcp::socket& socket() override { return socket_.socket(); }
  bool secure() const override { return false; }

  void asyncHandshake(Done done) override {
    asio::post(socket_.get_executor(), [done = std::move(done)] { done(ErrorCode()); });
  }

  bool hasBufferedInput() const override { return false; }

  void asyncReadSome(asio::mutable_buffer buffer, Transferred done) override {
    socket_.async_read_some(buffer, std::move(done));
  }

  void asyncWriteAll(const Buffers& buffers, Transferred done) override {
    asio::async_write(socket_, buffers, untilAllIsWritten, std::move(done));
  }

  std::size_t readSome(asio::mutable_buffer buffer, ErrorCode& error) override {
    return socket_.read_some(buffer, error);
  }

  void writeAll(const Buffers& buffers, ErrorCode& error) override {
    asio::write(socket_, buffers, untilAllIsWritten, error);
  }

 private:
  platform::NoticingSocket socket_;
};

}  // namespace

std::unique_ptr<platform::ConnectionStream> plainStream(asio::ip::tcp::socket socket,
                                                        platform::WaitNotice beforeWait) {
  return std::make_unique<PlainStream>(std::move(socket), beforeWait);
}

}  // namespace planomat::http
