#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "http/http.hpp"
#include "platform/tls.hpp"

namespace planomat::http {

struct ServerSettings {
  std::string listen;  // host:port; an empty host listens on all interfaces
  Handler handler;
  // How long a request header may take: the first request from the accept, each later one on
  // a kept-alive connection from its first byte. An idle connection has no limit.
  std::chrono::milliseconds headerReadLimit = std::chrono::seconds(10);
  std::size_t headerSizeLimit = 1 << 20;
  // Threads that read and write every connection; 0: one per core, at most 4.
  unsigned ioThreads = 0;
  // Handlers that run at once; more wait their turn. A handler that is about to wait long (a
  // run, a slow client) says so with http::willBlock() and stops counting. 0: no limit, every
  // handler runs at once.
  unsigned handlerLimit = 0;
  // How long a handler thread waits for the next request before it ends.
  std::chrono::milliseconds workerIdleLimit = std::chrono::seconds(10);
  // Set: the listener speaks TLS only, with this pair.
  std::shared_ptr<platform::TlsServer> tls;
  // How often the certificate and key files are looked at for a change.
  std::chrono::milliseconds tlsWatchInterval = std::chrono::seconds(5);
  // Told the bound port once the listener is open; lets tests listen on port 0.
  std::function<void(unsigned short port)> onListening;
};

// The handler limit the program serves with: one per I/O thread (`ioThreads` as the settings
// take it), at least two, so that short handlers take turns on about one thread per core.
unsigned handlerLimitFor(unsigned ioThreads);

// HTTP/1.1 (and 1.0) over plain TCP or TLS with keep-alive. A few I/O threads read and write every
// connection; each handler runs on a thread of a pool that grows as needed, so handlers never
// wait for each other.
class Server {
 public:
  explicit Server(ServerSettings settings);
  // Ends every connection's reads and writes at once and waits for the handlers still running.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens and serves until shutdown. Success means serving ended because the server was
  // closed; an error reads like "listen tcp 127.0.0.1:8080: bind: address already in use".
  Result<> listenAndServe();

  // Closes the listener at once (ending listenAndServe), closes idle connections and waits,
  // up to `limit`, for the active ones. Callable from any thread, also before serving began.
  void shutdown(std::chrono::milliseconds limit);

  // Reads the TLS certificate and key again for the connections that follow, as it does by
  // itself when the files change; open connections keep theirs. A pair that fails a check
  // leaves the one in use. Logs the outcome; without TLS there is nothing to do.
  Result<> reloadTls();

  // Handler threads alive right now, busy or idle.
  std::size_t workerThreads() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace planomat::http
