#include "core/timer.hpp"

#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <stop_token>
#include <system_error>
#include <utility>

#include "base/condition_variable.hpp"
#include "base/mutex.hpp"
#include "platform/detached_thread.hpp"

namespace planomat {

namespace asio = boost::asio;

// Bound to the io_context's own executor rather than the type-erased default.
using SteadyTimer = asio::basic_waitable_timer<std::chrono::steady_clock,
                                               asio::wait_traits<std::chrono::steady_clock>,
                                               asio::io_context::executor_type>;

namespace {

// A pending timer waits on the shared service thread until this long before it is due, and
// only then on a thread of its own: an armed timer holds no thread for most of its delay, yet
// timers due together are each woken by the kernel on time.
constexpr auto kOwnThreadLead = std::chrono::seconds(1);

// One real timer's call. `done` and `action` are shared with stop() on other threads; `timer` is
// touched only on the service thread, since an Asio timer is not safe to use from two threads.
struct State : Timer::PendingCall, std::enable_shared_from_this<State> {
  explicit State(std::function<void()> a) : action(std::move(a)) {}

  void stop() override;

  Mutex mutex;
  ConditionVariable stopped;            // wakes a timer's own thread when it is stopped
  bool done GUARDED_BY(mutex) = false;  // fired or stopped
  std::function<void()> action GUARDED_BY(mutex);
  std::optional<SteadyTimer> timer;
};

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
    if (!platform::startDetachedThread([this] { runForever(); })) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                              "timer service thread");
    }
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
std::optional<std::function<void()>> claim(State& state) {
  MutexLock lock(state.mutex);
  if (state.done) return std::nullopt;
  state.done = true;
  // Exchanged, not moved: a moved-from std::function may still hold its captures.
  return std::exchange(state.action, nullptr);
}

// Runs the action outside the state's lock, so that a stop from within the action (or from
// anywhere else) never waits for it.
void fire(const std::shared_ptr<State>& state) {
  auto action = claim(*state);
  if (action && *action) (*action)();
}

using SteadyTime = std::chrono::steady_clock::time_point;

// The delay's end on the monotonic clock, the clock's end for a delay beyond it.
SteadyTime dueAfter(Duration delay) {
  auto now = std::chrono::steady_clock::now();
  auto ticks = std::chrono::duration_cast<std::chrono::steady_clock::duration>(delay);
  if (ticks > SteadyTime::max() - now) return SteadyTime::max();
  return now + ticks;
}

// A timer's own thread: asleep until its due time or until the timer is stopped, then the
// action's thread. The kernel wakes each such thread by itself, so timers due at the same
// instant never wait for one another.
void waitThenFire(const std::shared_ptr<State>& state, SteadyTime due) {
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

// Gives the timer the thread that waits out its last stretch and runs its action. Without a
// thread to spare, the action runs on the calling thread, which is then the service thread.
void handToOwnThread(const std::shared_ptr<State>& state, SteadyTime due) {
  if (!platform::startDetachedThread([state, due] { waitThenFire(state, due); })) fire(state);
}

// On the service thread: sleeps until `handOver`, then gives the timer its own thread.
void armOnService(const std::shared_ptr<State>& state, SteadyTime handOver, SteadyTime due) {
  state->timer.emplace(TimerService::instance().context().get_executor());
  state->timer->expires_at(handOver);
  state->timer->async_wait([state, due](const boost::system::error_code& error) {
    state->timer.reset();
    if (!error) handToOwnThread(state, due);
  });
}

void State::stop() {
  // The claimed action is dropped here, after the lock, as it may own anything.
  if (!claim(*this)) return;
  stopped.notifyAll();
  // Posted after the arming, so the service thread always sees the timer armed first.
  asio::post(TimerService::instance().context(), [state = shared_from_this()] {
    if (state->timer) state->timer->cancel();
  });
}

}  // namespace

void Timer::stop() const {
  if (call_) call_->stop();
}

Timer realTimer(Duration delay, std::function<void()> action) {
  auto state = std::make_shared<State>(std::move(action));
  SteadyTime due = dueAfter(delay);
  if (delay <= kOwnThreadLead) {
    if (platform::startDetachedThread([state, due] { waitThenFire(state, due); })) {
      return Timer(std::move(state));
    }
    // No thread to spare now: the service thread tries again at the due time.
  }
  SteadyTime handOver = delay <= kOwnThreadLead ? due : due - kOwnThreadLead;
  asio::post(TimerService::instance().context(),
             [state, handOver, due] { armOnService(state, handOver, due); });
  return Timer(std::move(state));
}

}  // namespace planomat
