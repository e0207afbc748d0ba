#pragma once

#include <string>

#include "common/time.hpp"
#include "http/http.hpp"
#include "service/task.hpp"

namespace planomat {

// One consistent view of a task for its status document. The history list is immutable, so
// it may be read after the task's lock has been released.
struct TaskStatus {
  std::string name;
  bool enabled = false;
  bool running = false;
  TimePoint nextRun;
  History history;
};

// Copies the fields the document shows in one hold of the task's lock.
TaskStatus snapshotStatus(const Task& task) EXCLUDES(task.mutex);

// Writes the document as compact JSON plus a line feed, in pieces of about 64 KiB, so that a
// history of hundreds of MiB is never held a second time in memory.
void writeStatusDocument(const TaskStatus& status, http::ResponseWriter& response);

}  // namespace planomat
