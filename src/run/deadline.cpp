#include "run/deadline.hpp"

namespace planomat {

Deadline::Deadline(const Env& env, Duration limit)
    : env_(env), cancelled_(platform::createWakeUp()) {
  auto now = env_.now().mono;
  if (limit <= Duration::zero()) {
    expiry_ = now;
    end_ = DeadlineEnd::timeout;
  } else if (limit >= Clock::time_point::max() - now) {
    expiry_ = Clock::time_point::max();
  } else {
    expiry_ = now + std::chrono::duration_cast<Clock::duration>(limit);
  }
}

void Deadline::cancel() {
  {
    MutexLock lock(mutex_);
    if (endLocked()) return;
    end_ = DeadlineEnd::cancellation;
  }
  if (cancelled_) (*cancelled_)->signal();
}

Result<const platform::WakeUp*> Deadline::cancelWakeUp() const {
  if (!cancelled_) return std::unexpected(cancelled_.error());
  return cancelled_->get();
}

std::optional<DeadlineEnd> Deadline::end() const {
  MutexLock lock(mutex_);
  return endLocked();
}

Result<> Deadline::allowsStart() const {
  std::optional<DeadlineEnd> ended = end();
  if (!ended) return {};
  return fail(*ended == DeadlineEnd::timeout ? "context deadline exceeded" : "context canceled");
}

// The time limit is noticed lazily, by whoever looks first.
std::optional<DeadlineEnd> Deadline::endLocked() const {
  if (!end_ && env_.now().mono >= expiry_) end_ = DeadlineEnd::timeout;
  return end_;
}

}  // namespace planomat
