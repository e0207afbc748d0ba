#include "service/task_registry.hpp"

#include <string>
#include <utility>

namespace planomat {

TaskRegistry::TaskRegistry(const LoadedConfig& loaded)
    : current_(std::make_shared<const ConfigSnapshot>(
          ConfigSnapshot{loaded.config, loaded.tasksByName})) {}

ConfigSnapshotPtr TaskRegistry::snapshot() const {
  MutexLock lock(mutex_);
  return current_;
}

void TaskRegistry::publish(ConfigSnapshotPtr next) {
  MutexLock lock(mutex_);
  current_ = std::move(next);
}

TaskPtr TaskRegistry::find(std::string_view name) const {
  ConfigSnapshotPtr current = snapshot();
  auto found = current->tasksByName.find(std::string(name));
  return found == current->tasksByName.end() ? nullptr : found->second;
}

std::vector<TaskPtr> TaskRegistry::tasks() const {
  ConfigSnapshotPtr current = snapshot();
  return current->config.Tasks.value_or(std::vector<TaskPtr>{});
}

}  // namespace planomat
