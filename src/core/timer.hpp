#pragma once

#include <functional>
#include <memory>

#include "logging/time_text.hpp"

namespace planomat {

// A one-shot timer: after its delay (on the monotonic clock) it calls its action once, on a
// thread of its own, away from the thread that armed it; the action may keep that thread as
// long as it needs. Until shortly before it is due a timer waits on one shared service
// thread, so armed timers cost no thread each; only when the system has no thread to spare
// does an action run on that service thread. Copies share the same timer.
class Timer {
 public:
  // Arms a new timer; a delay of zero or less fires promptly.
  static Timer after(Duration delay, std::function<void()> action);

  // After stop() returns, a timer that had not fired never fires. Stopping a fired or stopped
  // timer does nothing; stop() never waits for an action.
  void stop() const;

  struct State;

 private:
  explicit Timer(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace planomat
