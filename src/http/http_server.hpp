#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "http/http.hpp"

namespace planomat::http {

struct ServerSettings {
  std::string listen;  // host:port; an empty host listens on all interfaces
  Handler handler;
  // How long a request header may take: the first request from the accept, each later one on
  // a kept-alive connection from its first byte. An idle connection has no limit.
  std::chrono::milliseconds headerReadLimit = std::chrono::seconds(10);
  std::size_t headerSizeLimit = 1 << 20;
  // Told the bound port once the listener is open; lets tests listen on port 0.
  std::function<void(unsigned short port)> onListening;
};

// HTTP/1.1 (and 1.0) over plain TCP with keep-alive; every connection on its own thread.
class Server {
 public:
  explicit Server(ServerSettings settings);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens and serves until shutdown. Success means serving ended because the server was
  // closed; an error reads like "listen tcp 127.0.0.1:8080: bind: address already in use".
  Result<> listenAndServe();

  // Closes the listener at once (ending listenAndServe), closes idle connections and waits,
  // up to `limit`, for the active ones. Callable from any thread, also before serving began.
  void shutdown(std::chrono::milliseconds limit);

  struct Impl;

 private:
  // Shared with the connection threads, which may outlive the server object.
  std::shared_ptr<Impl> impl_;
};

}  // namespace planomat::http
