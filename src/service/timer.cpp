#include "service/timer.hpp"

#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <exception>
#include <optional>
#include <stop_token>
#include <system_error>
#include <thread>

#include "base/condition_variable.hpp"
#include "base/mutex.hpp"

namespace planomat {

namespace asio = boost::asio;

// Bound to the io_context's own executor rather than the type-erased default.
using SteadyTimer = asio::basic_waitable_timer<std::chrono::steady_clock,
                                               asio::wait_traits<std::chrono::steady_clock>,
                                               asio::io_context::executor_type>;

// `done` and `action` are shared with stop() on other threads; `timer` is touched only on
// the service thread, since an Asio timer is not safe to use from two threads.
struct Timer::State {
  explicit State(std::function<void()> a) : action(std::move(a)) {}

  Mutex mutex;
  ConditionVariable stopped;            // wakes a timer's own thread when it is stopped
  bool done GUARDED_BY(mutex) = false;  // fired or stopped
  std::function<void()> action GUARDED_BY(mutex);
  bool onService = false;  // set before the state is shared: armed on the service thread
  std::optional<SteadyTimer> timer;
};

namespace {

// One service thread running the io_context of all timers. Created on first use and never
// destroyed, so timers armed by threads still running at process exit find it intact.
class TimerService {
 public:
  static TimerService& instance() {
    static TimerService* service = new TimerService;
    return *service;
  }

  asio::io_context& context() { return context_; }

 private:
  TimerService() : work_(asio::make_work_guard(context_)) {
    std::thread([this] { runForever(); }).detach();
  }

  void runForever() {
    while (true) {
      try {
        context_.run();
        return;
      } catch (...) {
        // A throwing action must not take every other timer down with it.
      }
    }
  }

  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
};

// Marks the timer done and hands its action over, out of the lock; none when it was done
// already. Whoever claims first, the firing or a stop, decides the timer's fate.
std::optional<std::function<void()>> claim(Timer::State& state) {
  MutexLock lock(state.mutex);
  if (state.done) return std::nullopt;
  state.done = true;
  return std::move(state.action);
}

// Runs the action outside the state's lock, so that a stop from within the action (or from
// anywhere else) never waits for it.
void fire(const std::shared_ptr<Timer::State>& state) {
  auto action = claim(*state);
  if (action && *action) (*action)();
}

// The action gets a thread of its own when one can be had, else it runs here.
void fireOnANewThread(const std::shared_ptr<Timer::State>& state) {
  try {
    std::thread([state] { fire(state); }).detach();
  } catch (const std::system_error&) {
    fire(state);
  }
}

void arm(const std::shared_ptr<Timer::State>& state, Duration delay) {
  state->timer.emplace(TimerService::instance().context().get_executor());
  state->timer->expires_after(delay);
  state->timer->async_wait([state](const boost::system::error_code& error) {
    state->timer.reset();
    if (!error) fireOnANewThread(state);
  });
}

// The delay's end on the monotonic clock, the clock's end for a delay beyond it.
std::chrono::steady_clock::time_point dueAfter(Duration delay) {
  auto now = std::chrono::steady_clock::now();
  auto ticks = std::chrono::duration_cast<std::chrono::steady_clock::duration>(delay);
  if (ticks > std::chrono::steady_clock::time_point::max() - now) {
    return std::chrono::steady_clock::time_point::max();
  }
  return now + ticks;
}

// A timer's own thread: asleep until the delay has passed or the timer is stopped, then the
// action's thread. The kernel wakes each such thread by itself, so timers due at the same
// instant never wait for one another.
void waitThenFire(const std::shared_ptr<Timer::State>& state,
                  std::chrono::steady_clock::time_point due) {
  {
    MutexLock lock(state->mutex);
    state->stopped.waitUntil(state->mutex, std::stop_token{}, due,
                             [&]() REQUIRES(state->mutex) { return state->done; });
  }
  try {
    fire(state);
  } catch (...) {
    // A throwing action ends only its own timer.
  }
}

}  // namespace

Timer Timer::after(Duration delay, std::function<void()> action) {
  auto state = std::make_shared<State>(std::move(action));
  try {
    std::thread(waitThenFire, state, dueAfter(delay)).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the shared service thread waits for this timer instead.
    state->onService = true;
    asio::post(TimerService::instance().context(), [state, delay] { arm(state, delay); });
  }
  return Timer(std::move(state));
}

void Timer::stop() const {
  // The claimed action is dropped here, after the lock, as it may own anything.
  if (!state_ || !claim(*state_)) return;
  state_->stopped.notifyAll();
  if (!state_->onService) return;
  // Posted after the arming, so the service thread always sees the timer armed first.
  asio::post(TimerService::instance().context(), [state = state_] {
    if (state->timer) state->timer->cancel();
  });
}

}  // namespace planomat
