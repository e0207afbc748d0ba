#pragma once

// An HTTP server serving on a thread of its own, for tests and benchmarks over loopback.

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <utility>

#include "http/http_server.hpp"

namespace planomat::testing {

class ServingServer {
 public:
  ServingServer() = default;
  ServingServer(const ServingServer&) = delete;
  ServingServer& operator=(const ServingServer&) = delete;
  ~ServingServer() { (void)stop(); }

  // Serves with these settings (port 0 in `listen` takes a free one) and waits until the
  // server listens; false when it has not within five seconds, or when listening failed.
  // A server started before is stopped first.
  bool start(http::ServerSettings settings) {
    (void)stop();
    auto bound = std::make_shared<std::promise<unsigned short>>();
    settings.onListening = [bound](unsigned short port) { bound->set_value(port); };
    server_.emplace(std::move(settings));
    serving_ = std::async(std::launch::async, [this] { return server_->listenAndServe(); });
    auto port = bound->get_future();
    if (port.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return false;
    port_ = port.get();
    return true;
  }

  // Serves `handler` on a free loopback port with the other settings at their defaults.
  bool startOnLoopback(http::Handler handler) {
    http::ServerSettings settings;
    settings.listen = "127.0.0.1:0";
    settings.handler = std::move(handler);
    return start(std::move(settings));
  }

  unsigned short port() const { return port_; }
  http::Server& server() { return *server_; }

  // Shuts the server down and gives what serving returned; once stopped, later calls succeed.
  Result<> stop(std::chrono::milliseconds grace = std::chrono::seconds(2)) {
    if (!serving_.valid()) return {};
    server_->shutdown(grace);
    return serving_.get();
  }

  // Whether serving has ended within the limit, for tests of the shutdown itself.
  bool servingEndsWithin(std::chrono::milliseconds limit) {
    return serving_.valid() && serving_.wait_for(limit) == std::future_status::ready;
  }

 private:
  std::optional<http::Server> server_;
  std::future<Result<>> serving_;
  unsigned short port_ = 0;
};

}  // namespace planomat::testing
