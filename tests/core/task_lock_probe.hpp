#pragma once

#include "core/task.hpp"

namespace planomat {

// The one way for tests to reach a task's lock, which the task otherwise keeps to itself.
struct TaskLockProbe {
  // Whether no thread holds the lock at this moment.
  static bool isFree(const Task& task) NO_THREAD_SAFETY_ANALYSIS {
    if (!task.mutex_.try_lock()) return false;
    task.mutex_.unlock();
    return true;
  }
};

}  // namespace planomat
