#include "core/script_output.hpp"

#include <algorithm>
#include <utility>

namespace planomat {
namespace {

constexpr std::size_t kFirstCapacity = 4096;

// Doubling from a power of two reaches the limit exactly, so a full buffer holds no slack.
std::size_t grownCapacity(std::size_t current, std::size_t needed) {
  std::size_t capacity = std::max(current, kFirstCapacity);
  while (capacity < needed) capacity *= 2;
  return std::min(capacity, kOutputLimit);
}

}  // namespace

void ScriptOutput::append(std::string_view bytes) {
  MutexLock lock(mutex_);
  std::size_t room = kOutputLimit - bytes_.size();
  if (bytes.size() > room) truncated_ = true;
  bytes = bytes.substr(0, room);
  if (bytes.empty()) return;
  std::size_t needed = bytes_.size() + bytes.size();
  if (needed > bytes_.capacity()) bytes_.reserve(grownCapacity(bytes_.capacity(), needed));
  bytes_.append(bytes);
}

ScriptOutput::Snapshot ScriptOutput::snapshot(std::size_t from) const {
  MutexLock lock(mutex_);
  std::size_t start = std::min(from, bytes_.size());
  return Snapshot{bytes_.substr(start), bytes_.size(), truncated_};
}

ScriptOutput::Snapshot ScriptOutput::take() {
  MutexLock lock(mutex_);
  std::size_t size = bytes_.size();
  return Snapshot{std::exchange(bytes_, {}), size, std::exchange(truncated_, false)};
}

}  // namespace planomat
