#include "http/http_server.hpp"

#include <algorithm>
#include <atomic>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/mutex.hpp"
#include "base/thread_annotations.hpp"
#include "common/log.hpp"
#include "http/http_connection.hpp"
#include "http/http_listen.hpp"

namespace planomat::http {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using ConnectionPtr = std::shared_ptr<Connection>;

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

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  explicit Impl(ServerSettings serverSettings) : settings(std::move(serverSettings)) {}

  Result<> listenAndServe();
  void shutdown(std::chrono::milliseconds limit);

  void acceptNext();
  void onAccept(const error_code& error, const ConnectionPtr& connection);
  void retryAccept(const error_code& error);
  void launch(const ConnectionPtr& connection);
  void forget(const ConnectionPtr& connection);
  std::vector<ConnectionPtr> closeIdleConnections();

  const ServerSettings settings;
  std::atomic<bool> stopping{false};
  asio::io_context acceptContext;  // run by listenAndServe's thread only
  asio::ip::tcp::acceptor acceptor{acceptContext};
  asio::steady_timer retryTimer{acceptContext};
  std::chrono::milliseconds retryDelay{0};
  std::optional<Error> acceptError;

  Mutex mutex;
  bool closed GUARDED_BY(mutex) = false;
  bool listening GUARDED_BY(mutex) = false;
  std::unordered_set<ConnectionPtr> connections GUARDED_BY(mutex);
};

Result<> Server::Impl::listenAndServe() {
  {
    MutexLock lock(mutex);
    if (closed) return {};
  }
  auto opened = openListener(acceptor, settings.listen);
  if (!opened) return opened;
  {
    MutexLock lock(mutex);
    if (closed) {
      acceptor.close();
      return {};
    }
    listening = true;
  }
  if (settings.onListening) settings.onListening(acceptor.local_endpoint().port());
  acceptNext();
  acceptContext.run();
  if (acceptError) return std::unexpected(*acceptError);
  return {};
}

void Server::Impl::shutdown(std::chrono::milliseconds limit) {
  {
    MutexLock lock(mutex);
    closed = true;
    stopping = true;
    if (listening) {
      asio::post(acceptContext, [this] {
        error_code ignored;
        acceptor.close(ignored);
        retryTimer.cancel();
      });
    }
  }
  auto deadline = std::chrono::steady_clock::now() + limit;
  // Active connections close once their response is out; idle ones are closed here.
  while (!closeIdleConnections().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kShutdownPollInterval);
  }
}

void Server::Impl::acceptNext() {
  auto connection = std::make_shared<Connection>(settings, stopping);
  acceptor.async_accept(connection->socket(), [this, connection](const error_code& error) {
    onAccept(error, connection);
  });
}

void Server::Impl::onAccept(const error_code& error, const ConnectionPtr& connection) {
  if (!acceptor.is_open()) return;  // closed by shutdown
  if (!error) {
    retryDelay = std::chrono::milliseconds(0);
    launch(connection);
    acceptNext();
    return;
  }
  if (isTemporary(error)) {
    retryAccept(error);
    return;
  }
  error_code ignored;
  acceptError = Error{"accept tcp " + settings.listen + ": " + reasonText(error)};
  acceptor.close(ignored);
}

void Server::Impl::retryAccept(const error_code& error) {
  retryDelay = std::clamp(retryDelay * 2, kFirstRetryDelay, kLongestRetryDelay);
  logLine("http: Accept error: " + reasonText(error) + "; retrying in " +
          std::to_string(retryDelay.count()) + "ms");
  retryTimer.expires_after(retryDelay);
  retryTimer.async_wait([this](const error_code& waited) {
    if (!waited && acceptor.is_open()) acceptNext();
  });
}

void Server::Impl::launch(const ConnectionPtr& connection) {
  {
    MutexLock lock(mutex);
    if (closed) return;  // the listener is closing; drop the late arrival
    connections.insert(connection);
  }
  try {
    std::thread([self = shared_from_this(), connection] {
      connection->serve();
      self->forget(connection);
    }).detach();
  } catch (const std::system_error& error) {
    logLine(std::string("http: cannot serve connection: ") + error.what());
    forget(connection);
  }
}

void Server::Impl::forget(const ConnectionPtr& connection) {
  MutexLock lock(mutex);
  connections.erase(connection);
}

// Returns the connections still open; each is asked to close if it waits for a request.
std::vector<ConnectionPtr> Server::Impl::closeIdleConnections() {
  std::vector<ConnectionPtr> open;
  {
    MutexLock lock(mutex);
    open.assign(connections.begin(), connections.end());
  }
  for (const auto& connection : open) connection->closeIfIdle();
  return open;
}

Server::Server(ServerSettings settings) : impl_(std::make_shared<Impl>(std::move(settings))) {}

Server::~Server() { impl_->shutdown(std::chrono::milliseconds(0)); }

Result<> Server::listenAndServe() { return impl_->listenAndServe(); }

void Server::shutdown(std::chrono::milliseconds limit) { impl_->shutdown(limit); }

}  // namespace planomat::http
