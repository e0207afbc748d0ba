#include "http/http_server.hpp"

#include <algorithm>
#include <optional>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "base/condition_variable.hpp"
#include "base/mutex.hpp"
#include "base/thread_annotations.hpp"
#include "http/http_connection.hpp"
#include "http/http_listen.hpp"
#include "http/io_loops.hpp"
#include "http/plain_stream.hpp"
#include "logging/log.hpp"

namespace planomat::http {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

constexpr unsigned kMostDefaultIoThreads = 4;
constexpr auto kFirstRetryDelay = std::chrono::milliseconds(5);
constexpr auto kLongestRetryDelay = std::chrono::milliseconds(1000);
constexpr auto kShutdownPollInterval = std::chrono::milliseconds(10);

// Accept failures that pass by themselves (a full descriptor table, a client gone early).
bool isTemporary(const error_code& error) {
  namespace errc = boost::system::errc;
  return error == errc::too_many_files_open || error == errc::too_many_files_open_in_system ||
         error == errc::no_buffer_space || error == errc::not_enough_memory ||
         error == errc::connection_aborted || error == errc::connection_reset ||
         error == errc::interrupted || error == errc::resource_unavailable_try_again ||
         error == errc::operation_would_block || error == errc::timed_out ||
         error == errc::protocol_error;
}

unsigned ioThreadCount(unsigned configured) {
  if (configured > 0) return configured;
  // hardware_concurrency() may return 0 when the count is unknown; the clamp turns that into one
  // thread.
  return std::clamp(std::thread::hardware_concurrency(), 1u, kMostDefaultIoThreads);
}

// "127.0.0.1:8080", "[::]:8080".
std::string endpointText(const tcp::endpoint& endpoint) {
  std::string host = endpoint.address().to_string();
  if (endpoint.address().is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(endpoint.port());
}

}  // namespace

struct Server::Impl {
  explicit Impl(ServerSettings settings)
      : shared(std::make_shared<ServerShared>(std::move(settings))),
        loops(ioThreadCount(shared->settings.ioThreads), shared->settings.workerIdleLimit) {}

  Result<> listenAndServe();
  void shutdown(std::chrono::milliseconds limit);
  void stopIo();

  void acceptNext();
  void onAccept(const error_code& error, tcp::socket socket);
  void retryAccept(const error_code& error);
  void launch(tcp::socket socket);
  void endAccepting(std::optional<Error> error);
  bool closeIdleConnections();
  void watchTlsFiles();
  Result<> reloadTls();

  const std::shared_ptr<ServerShared> shared;
  IoLoops loops;
  // The acceptor and its retry timer take turns on one strand.
  asio::strand<asio::io_context::executor_type> acceptStrand = asio::make_strand(loops.first());
  tcp::acceptor acceptor{acceptStrand};
  asio::steady_timer retryTimer{acceptStrand};
  asio::steady_timer tlsWatch{acceptStrand};
  std::chrono::milliseconds retryDelay{0};
  std::string acceptAddress;  // as the accept error lines name it

  Mutex mutex;
  ConditionVariable acceptEnded;
  bool closed GUARDED_BY(mutex) = false;
  bool accepting GUARDED_BY(mutex) = false;
  std::optional<Error> acceptError GUARDED_BY(mutex);
};

Result<> Server::Impl::listenAndServe() {
  {
    MutexLock lock(mutex);
    if (closed) return {};
  }
  auto opened = openListener(acceptor, shared->settings.listen);
  if (!opened) return opened;
  error_code ignored;
  acceptAddress = endpointText(acceptor.local_endpoint(ignored));
  {
    MutexLock lock(mutex);
    if (closed) {
      acceptor.close(ignored);
      return {};
    }
    accepting = true;
  }
  if (auto started = loops.start(); !started) {
    endAccepting(started.error());
  } else {
    if (shared->settings.onListening)
      shared->settings.onListening(acceptor.local_endpoint().port());
    asio::post(acceptStrand, [this] {
      acceptNext();
      if (shared->settings.tls) watchTlsFiles();
    });
  }
  MutexLock lock(mutex);
  acceptEnded.wait(mutex, [&]() REQUIRES(mutex) { return !accepting; });
  if (acceptError) return std::unexpected(*acceptError);
  return {};
}

void Server::Impl::shutdown(std::chrono::milliseconds limit) {
  {
    MutexLock lock(mutex);
    closed = true;
    shared->stopping = true;
    // The acceptor belongs to the strand, so closing it is left to a task there.
    if (accepting) asio::post(acceptStrand, [this] { endAccepting(std::nullopt); });
  }
  // The loop asks the connections before it looks at the clock, so even a limit of 0 gives one
  // pass over them.
  auto deadline = std::chrono::steady_clock::now() + limit;
  // Active connections close once their response is out; idle ones are closed here.
  while (closeIdleConnections() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kShutdownPollInterval);
  }
}

// Every read and write ends, the handlers still running return, then the I/O threads. Asked
// again until they have: a connection accepted meanwhile is ended too.
void Server::Impl::stopIo() {
  loops.release();
  while (!loops.ended()) {
    for (const auto& connection : shared->openConnections()) connection->abort();
    std::this_thread::sleep_for(kShutdownPollInterval);
  }
}

void Server::Impl::acceptNext() {
  try {
    acceptor.async_accept(asio::make_strand(loops.next()),
                          [this](const error_code& error, tcp::socket socket) {
                            onAccept(error, std::move(socket));
                          });
  } catch (const std::exception&) {
    retryAccept(make_error_code(boost::system::errc::not_enough_memory));
  }
}

void Server::Impl::onAccept(const error_code& error, tcp::socket socket) {
  if (!acceptor.is_open()) return;  // closed by shutdown
  if (!error) {
    retryDelay = std::chrono::milliseconds(0);
    launch(std::move(socket));
    acceptNext();
    return;
  }
  if (isTemporary(error)) {
    retryAccept(error);
    return;
  }
  endAccepting(Error{"accept tcp " + acceptAddress + ": " + reasonText(error)});
}

void Server::Impl::retryAccept(const error_code& error) {
  // The delays run 5, 10, 20 and so on to 640 ms, then stay at 1000 ms, since 1280 is cut to the
  // limit.
  retryDelay = std::clamp(retryDelay * 2, kFirstRetryDelay, kLongestRetryDelay);
  logLine("http: Accept error: accept tcp " + acceptAddress + ": " + reasonText(error) +
          "; retrying in " + std::to_string(retryDelay.count()) + "ms");
  retryTimer.expires_after(retryDelay);
  retryTimer.async_wait([this](const error_code& waited) {
    // A cancelled wait reports an error; the open check covers a timer that had already fired when
    // the listener closed.
    if (!waited && acceptor.is_open()) acceptNext();
  });
}

// Out of memory here loses this one connection: its socket closes as it goes out of scope.
void Server::Impl::launch(tcp::socket socket) {
  if (shared->stopping.load()) return;  // the listener is closing; drop the late arrival
  try {
    // A read or write that has to wait gives the event loop away first.
    Connection::open(shared, shared->settings.tls
                                 ? shared->settings.tls->wrap(std::move(socket), &willBlock)
                                 : plainStream(std::move(socket), &willBlock));
  } catch (const std::exception& error) {
    logLine(std::string("http: cannot serve connection: ") + error.what());
  }
}

// On the accept strand: the listener closes and listenAndServe returns.
void Server::Impl::endAccepting(std::optional<Error> error) {
  error_code ignored;
  acceptor.close(ignored);
  retryTimer.cancel();
  tlsWatch.cancel();
  MutexLock lock(mutex);
  if (!accepting) return;
  accepting = false;
  acceptError = std::move(error);
  acceptEnded.notifyAll();
}

// Asks each connection to close if it waits for a request; false when none is open.
bool Server::Impl::closeIdleConnections() {
  auto open = shared->openConnections();
  for (const auto& connection : open) connection->closeIfIdle();
  // Tells of the list taken before the closing, so shutdown() looks again to learn that they are
  // gone.
  return !open.empty();
}

// On the accept strand, while the listener is open.
void Server::Impl::watchTlsFiles() {
  tlsWatch.expires_after(shared->settings.tlsWatchInterval);
  tlsWatch.async_wait([this](const error_code& error) {
    if (error || !acceptor.is_open()) return;
    if (shared->settings.tls->filesChanged()) (void)reloadTls();
    watchTlsFiles();
  });
}

Result<> Server::Impl::reloadTls() {
  if (!shared->settings.tls) return {};
  auto reloaded = shared->settings.tls->reload(logLine);
  if (reloaded) {
    logLine("TLS: Zertifikat und Schlüssel neu geladen.");
  } else {
    logLine("WARN: TLS: neues Zertifikat nicht übernommen, das bisherige bleibt: " +
            reloaded.error().message);
  }
  return reloaded;
}

Server::Server(ServerSettings settings) : impl_(std::make_unique<Impl>(std::move(settings))) {}

Server::~Server() {
  impl_->shutdown(std::chrono::milliseconds(0));
  // The threads must be joined before impl_ goes, as their tasks use it.
  impl_->stopIo();
}

Result<> Server::listenAndServe() { return impl_->listenAndServe(); }

void Server::shutdown(std::chrono::milliseconds limit) { impl_->shutdown(limit); }

Result<> Server::reloadTls() { return impl_->reloadTls(); }

std::size_t Server::threads() const { return impl_->loops.threads(); }

}  // namespace planomat::http
