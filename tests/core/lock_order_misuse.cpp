// Compiled by the LockOrder tests with clang's -Wthread-safety -Wthread-safety-beta -Werror,
// never linked: the misuse must be refused, and without it the file must compile.

#include "core/task.hpp"

namespace planomat {

// The declared order: whatever holds an outer lock (a history file, the failure notifier, the
// configuration save) may take a task's lock, never the other way round.
struct TaskLockProbe {
  static void outerThenTask(OuterLock& outer, Task& task) {
    MutexLock first(outer.mutex);
    MutexLock second(task.mutex_);
  }

#if defined(MISUSE_TaskThenOuter)
  static void taskThenOuter(OuterLock& outer, Task& task) {
    MutexLock first(task.mutex_);
    MutexLock second(outer.mutex);
  }
#endif
};

}  // namespace planomat
