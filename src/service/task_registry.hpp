#pragma once

#include <memory>
#include <string_view>

#include "base/mutex.hpp"
#include "base/thread_annotations.hpp"
#include "store/config.hpp"

namespace planomat {

// The configuration as tasks.json should hold it, with the task index: what the page, the
// requests and a save see. A snapshot is never modified, so a reader may keep it as long as it
// likes; an edit or a reload publishes a new one.
struct ConfigSnapshot {
  Config config;
  TaskIndex tasksByName;
};

using ConfigSnapshotPtr = std::shared_ptr<const ConfigSnapshot>;

// The current snapshot, swapped whole. Its lock is held only to copy or swap the pointer.
class TaskRegistry {
 public:
  explicit TaskRegistry(const LoadedConfig& loaded);

  ConfigSnapshotPtr snapshot() const EXCLUDES(mutex_);
  void publish(ConfigSnapshotPtr next) EXCLUDES(mutex_);

  // The task that the index holds for exactly this name, or null.
  TaskPtr find(std::string_view name) const EXCLUDES(mutex_);
  // The configured tasks in page order; empty when there are none.
  std::vector<TaskPtr> tasks() const EXCLUDES(mutex_);

 private:
  mutable Mutex mutex_;
  ConfigSnapshotPtr current_ GUARDED_BY(mutex_);
};

}  // namespace planomat
