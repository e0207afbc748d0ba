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
  // Event loops, a thread each, that read, handle and answer every connection; 0: one per core,
  // at most 4.
  unsigned ioThreads = 0;
  // How long a thread whose handler gave its loop away (http::willBlock) stays for the next.
  std::chrono::milliseconds workerIdleLimit = std::chrono::seconds(10);
  // Set: the listener speaks TLS only, with this pair.
  std::shared_ptr<platform::TlsServer> tls;
  // How often the certificate and key files are looked at for a change.
  std::chrono::milliseconds tlsWatchInterval = std::chrono::seconds(5);
  // Told the bound port once the listener is open; lets tests listen on port 0.
  std::function<void(unsigned short port)> onListening;
};

// HTTP/1.1 (and 1.0) over plain TCP or TLS with keep-alive. Each connection keeps to one of a
// few event loops, and its handlers run on the loop's thread; a handler that is about to wait
// (http::willBlock) hands the loop to a fresh thread first, so it holds up nobody else.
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

  // Threads serving right now: one per event loop, and one for each handler that gave its loop
  // away and still runs.
  std::size_t threads() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace planomat::http
