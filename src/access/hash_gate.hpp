#pragma once

// At most a few password hashes at a time, so that a flood of wrong passwords cannot take
// every core; a caller waits briefly for a place and is otherwise turned away.

#include <chrono>
#include <cstddef>

#include "base/condition_variable.hpp"
#include "base/mutex.hpp"
#include "base/thread_annotations.hpp"

namespace planomat::access {

class HashGate {
 public:
  HashGate(std::size_t places, std::chrono::milliseconds wait) : places_(places), wait_(wait) {}

  // A held place, released when it goes out of scope; empty when none came free in time.
  class Place {
   public:
    explicit Place(HashGate* gate) : gate_(gate) {}
    Place(Place&& other) noexcept : gate_(other.gate_) { other.gate_ = nullptr; }
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    Place& operator=(Place&&) = delete;
    ~Place() {
      if (gate_) gate_->release();
    }
    explicit operator bool() const { return gate_ != nullptr; }

   private:
    HashGate* gate_;
  };

  Place enter() EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    if (!free_.waitFor(mutex_, wait_, [&]() REQUIRES(mutex_) { return busy_ < places_; })) {
      return Place(nullptr);
    }
    ++busy_;
    return Place(this);
  }

 private:
  void release() EXCLUDES(mutex_) {
    {
      MutexLock lock(mutex_);
      --busy_;
    }
    free_.notifyAll();
  }

  const std::size_t places_;
  const std::chrono::milliseconds wait_;
  Mutex mutex_;
  ConditionVariable free_;
  std::size_t busy_ GUARDED_BY(mutex_) = 0;
};

}  // namespace planomat::access
