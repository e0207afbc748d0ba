#pragma once

// The I/O threads: one event loop each, and every connection keeps to one loop, so a short
// exchange runs from its first byte to its answer on one thread, with no hand-over, and the
// runnable threads stay near the core count however many connections are busy. A handler that
// is about to wait says so (willBlock): its thread hands its loop to a fresh thread of the
// pool and goes back to the pool once the handler is done, so the loop's other connections go
// on meanwhile.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "base/error.hpp"
#include "http/worker_pool.hpp"

namespace planomat::http {

class IoLoops {
 public:
  // `idleLimit`: how long a thread that gave its loop away waits for another loop to serve.
  IoLoops(unsigned count, std::chrono::milliseconds idleLimit);
  // After release(), once ended().
  ~IoLoops();
  IoLoops(const IoLoops&) = delete;
  IoLoops& operator=(const IoLoops&) = delete;

  // The loop of the listener, and the loop a new connection keeps to, the loops in turn.
  boost::asio::io_context& first();
  boost::asio::io_context& next();

  // A thread for each loop; an error only when not one could start.
  Result<> start();

  // From now on each loop ends once it has nothing left to do.
  void release();
  bool ended() const;

  // Threads serving a loop right now, those still in a handler that gave its loop away included.
  std::size_t threads() const;

  // From a handler on a loop thread: it is about to wait, so a fresh thread takes over the
  // loop. Said again, or on any other thread, it does nothing.
  static void willBlock();

  struct Loop;

 private:
  bool serveOnNewThread(Loop& loop);
  void serve(Loop& loop);

  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<std::size_t> turn_{0};
  std::atomic<std::size_t> serving_{0};
  WorkerPool pool_;
};

}  // namespace planomat::http
