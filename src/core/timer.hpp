#pragma once

#include <functional>
#include <memory>

#include "logging/time_text.hpp"

namespace planomat {

// A handle to one pending call that an Env's after() arranged: after its delay the call's
// maker runs the action once, away from the thread that armed it. Copies share the same call.
class Timer {
 public:
  // What the maker of a timer keeps for one call; the handle only ever stops it.
  class PendingCall {
   public:
    virtual ~PendingCall() = default;
    // After it returns, a call that had not happened never happens; a call that happened or
    // was stopped stays as it is. Never waits for a running action.
    virtual void stop() = 0;
  };

  explicit Timer(std::shared_ptr<PendingCall> call) : call_(std::move(call)) {}

  // After stop() returns, a timer that had not fired never fires. Stopping a fired or stopped
  // timer does nothing; stop() never waits for an action.
  void stop() const;

 private:
  std::shared_ptr<PendingCall> call_;
};

// The real Env's timer: after `delay` on the monotonic clock it calls `action` once, on a
// thread of its own; the action may keep that thread as long as it needs. Until shortly
// before it is due a timer waits on one shared service thread, so armed timers cost no thread
// each; only when the system has no thread to spare does an action run on that service
// thread. A delay of zero or less fires promptly.
Timer realTimer(Duration delay, std::function<void()> action);

}  // namespace planomat
