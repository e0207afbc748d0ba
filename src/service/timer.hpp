#pragma once

#include <functional>
#include <memory>

#include "common/time.hpp"

namespace planomat {

// A one-shot timer: after its delay (on the monotonic clock) it calls its action once, on a
// thread of its own. Copies share the same timer.
class Timer {
 public:
  // Arms a new timer. Firings of different timers never wait for each other.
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
