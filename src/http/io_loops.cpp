#include "http/io_loops.hpp"

#include <exception>
#include <string>

#include <boost/asio/executor_work_guard.hpp>

#include "logging/log.hpp"

namespace planomat::http {

namespace asio = boost::asio;

struct IoLoops::Loop {
  asio::io_context context;
  asio::executor_work_guard<asio::io_context::executor_type> keepRunning =
      asio::make_work_guard(context);
};

namespace {

// The loop the calling thread serves, and whether it gave the loop away during this step.
struct ServedLoop {
  IoLoops* loops = nullptr;
  IoLoops::Loop* loop = nullptr;
  bool givenAway = false;
};
thread_local ServedLoop served;

}  // namespace

IoLoops::IoLoops(unsigned count, std::chrono::milliseconds idleLimit) : pool_(idleLimit) {
  for (unsigned i = 0; i < count; ++i) loops_.push_back(std::make_unique<Loop>());
}

IoLoops::~IoLoops() = default;

asio::io_context& IoLoops::first() { return loops_.front()->context; }

asio::io_context& IoLoops::next() {
  return loops_[turn_.fetch_add(1, std::memory_order_relaxed) % loops_.size()]->context;
}

Result<> IoLoops::start() {
  std::size_t started = 0;
  for (auto& loop : loops_) started += serveOnNewThread(*loop) ? 1 : 0;
  if (started == 0) return fail("http: cannot start I/O threads");
  return {};
}

void IoLoops::release() {
  for (auto& loop : loops_) loop->keepRunning.reset();
}

bool IoLoops::ended() const { return serving_.load() == 0; }

std::size_t IoLoops::threads() const { return serving_.load(); }

bool IoLoops::serveOnNewThread(Loop& loop) {
  ++serving_;
  if (pool_.submit([this, &loop] { serve(loop); })) return true;
  --serving_;
  return false;
}

// One step at a time, so that a thread that gave its loop away leaves it after that step.
void IoLoops::serve(Loop& loop) {
  served = {this, &loop, false};
  while (!served.givenAway) {
    try {
      if (loop.context.run_one() == 0) break;  // released, and nothing is left to do
    } catch (const std::exception& error) {
      logLine(std::string("http: I/O step failed: ") + error.what());
    }
  }
  served = {};
  --serving_;  // the last touch: the loops may go once every thread has ended
}

void IoLoops::willBlock() {
  if (!served.loops || served.givenAway) return;
  // Without a fresh thread the loop stays here: its other connections wait for this handler.
  served.givenAway = served.loops->serveOnNewThread(*served.loop);
}

void willBlock() { IoLoops::willBlock(); }

}  // namespace planomat::http
