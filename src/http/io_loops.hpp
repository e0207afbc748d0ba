#pragma once

// The I/O threads: one event loop each, and every connection keeps to one loop, so a short
// exchange runs from its first byte to its answer on one thread, with no hand-over, and the
// runnable threads stay near the core count however many connections are busy. A handler that
// is about to wait says so (willBlock): its thread hands its loop to a fresh thread of the
// pool and goes back to the pool once the handler is done, so the loop's other connections go
// on meanwhile. A watch hands over a loop whose exchange runs long without having said so.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "base/condition_variable.hpp"
#include "base/error.hpp"
#include "base/mutex.hpp"
#include "base/thread_annotations.hpp"
#include "http/worker_pool.hpp"

namespace planomat::http {

class IoLoops {
 public:
  // An exchange that has held its loop this long without a word is handed over by the watch.
  static constexpr std::chrono::milliseconds kStallLimit{20};

  // `idleLimit`: how long a thread that gave its loop away waits for another loop to serve.
  IoLoops(unsigned count, std::chrono::milliseconds idleLimit);
  // After release(), once ended().
  ~IoLoops();
  IoLoops(const IoLoops&) = delete;
  IoLoops& operator=(const IoLoops&) = delete;

  // The loop of the listener, and the loop a new connection keeps to, the loops in turn.
  boost::asio::io_context& first();
  boost::asio::io_context& next();

  // A thread for each loop, and the watch; an error when a loop's thread could not start.
  Result<> start();

  // From now on each loop ends once it has nothing left to do.
  void release();
  bool ended() const;

  // Threads serving a loop right now, those still in a handler that gave its loop away included.
  std::size_t threads() const;

  // From a handler on a loop thread: it is about to wait, so a fresh thread takes over the
  // loop. Said again, or on any other thread, it does nothing.
  static void willBlock();

  // Marks one exchange on the loop's thread, for the watch.
  class Exchange {
   public:
    Exchange();
    ~Exchange();
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;
  };

  struct Loop;

 private:
  bool handOver(Loop& loop, std::uint64_t from);
  bool serveOnNewThread(Loop& loop, std::uint64_t turn);
  void serve(Loop& loop, std::uint64_t turn);
  bool keepsServing(Loop& loop);
  void watch();
  void endWatch();

  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<std::size_t> turn_{0};
  std::atomic<std::size_t> serving_{0};
  WorkerPool pool_;
  Mutex watchMutex_;
  ConditionVariable watchWake_;
  bool watchEnds_ GUARDED_BY(watchMutex_) = false;
  std::thread watch_;
};

}  // namespace planomat::http
