// Compiled by the LockCheck tests with clang's -Wthread-safety -Werror, never linked: each
// MISUSE_ case must be refused, and with none defined the file must compile.

#include <stop_token>

#include "base/condition_variable.hpp"
#include "base/mutex.hpp"

namespace planomat {

class Counter {
 public:
  int read() {
#if defined(MISUSE_ReadWithoutTheLock)
    return value_;
#else
    MutexLock lock(mutex_);
    return value_;
#endif
  }

  void write(int value) {
#if !defined(MISUSE_WriteWithoutTheLock)
    MutexLock lock(mutex_);
#endif
    value_ = value;
  }

  void waitForChange(std::stop_token stop) {
#if !defined(MISUSE_WaitWithoutTheLock)
    MutexLock lock(mutex_);
#endif
    changed_.wait(mutex_, stop, [this]() REQUIRES(mutex_) { return value_ != 0; });
  }

  void reset() {
    MutexLock lock(mutex_);
#if defined(MISUSE_LockTwice)
    MutexLock again(mutex_);
#endif
    resetLocked();
  }

  void resetUnlocked() {
#if defined(MISUSE_CallWithoutTheLock)
    resetLocked();
#endif
  }

 private:
  void resetLocked() REQUIRES(mutex_) { value_ = 0; }

  Mutex mutex_;
  ConditionVariable changed_;
  int value_ GUARDED_BY(mutex_) = 0;
};

}  // namespace planomat
