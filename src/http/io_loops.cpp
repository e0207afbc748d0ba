#include "http/io_loops.hpp"

#include <exception>
#include <string>

#include <boost/asio/executor_work_guard.hpp>

#include "logging/log.hpp"

namespace planomat::http {

namespace asio = boost::asio;

namespace {

// How often the watch looks while an exchange runs, and while none did at its last look.
constexpr auto kBusyLook = std::chrono::milliseconds(10);
constexpr auto kIdleLook = std::chrono::milliseconds(200);

std::int64_t ticksNow() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

std::int64_t ticksOf(std::chrono::milliseconds span) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(span).count();
}

}  // namespace

struct IoLoops::Loop {
  asio::io_context context;
  asio::executor_work_guard<asio::io_context::executor_type> keepRunning =
      asio::make_work_guard(context);
  // Whose turn it is to serve the loop, a number no turn had before. A thread whose turn has
  // passed leaves after its step, unless it finds itself the loop's only thread: the thread
  // meant to take over could not start.
  std::atomic<std::uint64_t> turn{0};
  std::atomic<std::uint64_t> lastTurn{0};
  std::atomic<int> threads{0};
  // When the exchange under way on the serving thread began, in steady ticks; 0: none.
  std::atomic<std::int64_t> busySince{0};

  std::uint64_t freshTurn() { return lastTurn.fetch_add(1) + 1; }
};

namespace {

// The loop the calling thread serves, and its turn there.
struct ServedLoop {
  IoLoops* loops = nullptr;
  IoLoops::Loop* loop = nullptr;
  std::uint64_t turn = 0;
};
thread_local ServedLoop served;

}  // namespace

IoLoops::IoLoops(unsigned count, std::chrono::milliseconds idleLimit) : pool_(idleLimit) {
  for (unsigned i = 0; i < count; ++i) loops_.push_back(std::make_unique<Loop>());
}

IoLoops::~IoLoops() { endWatch(); }

asio::io_context& IoLoops::first() { return loops_.front()->context; }

asio::io_context& IoLoops::next() {
  return loops_[turn_.fetch_add(1, std::memory_order_relaxed) % loops_.size()]->context;
}

Result<> IoLoops::start() {
  std::size_t started = 0;
  for (auto& loop : loops_) {
    std::uint64_t turn = loop->freshTurn();
    loop->turn.store(turn);
    started += serveOnNewThread(*loop, turn) ? 1 : 0;
  }
  // A loop without its thread would leave its connections unserved.
  if (started < loops_.size()) return fail("http: cannot start I/O threads");
  try {
    watch_ = std::thread([this] { watch(); });
  } catch (const std::exception& error) {
    logLine(std::string("http: no watch over the event loops: ") + error.what());
  }
  return {};
}

void IoLoops::release() {
  endWatch();
  for (auto& loop : loops_) loop->keepRunning.reset();
}

bool IoLoops::ended() const { return serving_.load() == 0; }

std::size_t IoLoops::threads() const { return serving_.load(); }

// Moves the loop's turn on from `from` to a fresh thread; false when it had moved on already.
bool IoLoops::handOver(Loop& loop, std::uint64_t from) {
  std::uint64_t next = loop.freshTurn();
  if (!loop.turn.compare_exchange_strong(from, next)) return false;
  loop.busySince.store(0);
  if (!serveOnNewThread(loop, next)) {
    // The thread whose turn passed takes it back after its step, finding itself alone.
    logLine("http: no thread to take over an event loop; it waits for its handler");
  }
  return true;
}

bool IoLoops::serveOnNewThread(Loop& loop, std::uint64_t turn) {
  ++serving_;
  if (pool_.submit([this, &loop, turn] { serve(loop, turn); })) return true;
  --serving_;
  return false;
}

// One step at a time, so that a thread whose turn has passed leaves after that step.
void IoLoops::serve(Loop& loop, std::uint64_t turn) {
  ++loop.threads;
  served = {this, &loop, turn};
  while (keepsServing(loop)) {
    try {
      if (loop.context.run_one() == 0) break;  // released, and nothing is left to do
    } catch (const std::exception& error) {
      logLine(std::string("http: I/O step failed: ") + error.what());
    }
  }
  served = {};
  --loop.threads;
  --serving_;  // the last touch: the loops may go once every thread has ended
}

bool IoLoops::keepsServing(Loop& loop) {
  for (;;) {
    std::uint64_t current = loop.turn.load();
    if (current == served.turn) return true;
    if (loop.threads.load() > 1) return false;
    std::uint64_t mine = loop.freshTurn();
    if (loop.turn.compare_exchange_strong(current, mine)) {
      served.turn = mine;
      return true;
    }
  }
}

void IoLoops::willBlock() {
  if (!served.loops) return;
  served.loops->handOver(*served.loop, served.turn);
}

void willBlock() { IoLoops::willBlock(); }

IoLoops::Exchange::Exchange() {
  if (served.loop && served.loop->turn.load() == served.turn) {
    served.loop->busySince.store(ticksNow());
  }
}

IoLoops::Exchange::~Exchange() {
  if (served.loop && served.loop->turn.load() == served.turn) served.loop->busySince.store(0);
}

// Hands over each loop whose exchange has run past the stall limit.
void IoLoops::watch() {
  const std::int64_t limit = ticksOf(kStallLimit);
  MutexLock lock(watchMutex_);
  while (!watchEnds_) {
    bool busy = false;
    std::int64_t now = ticksNow();
    for (auto& loop : loops_) {
      std::uint64_t turn = loop->turn.load();
      std::int64_t since = loop->busySince.load();
      if (since == 0) continue;
      busy = true;
      if (now - since >= limit) handOver(*loop, turn);
    }
    watchWake_.waitFor(watchMutex_, busy ? kBusyLook : kIdleLook,
                       [&]() REQUIRES(watchMutex_) { return watchEnds_; });
  }
}

void IoLoops::endWatch() {
  {
    MutexLock lock(watchMutex_);
    watchEnds_ = true;
  }
  watchWake_.notifyAll();
  if (watch_.joinable()) watch_.join();
}

}  // namespace planomat::http
