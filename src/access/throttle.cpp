#include "access/throttle.hpp"

#include <algorithm>

namespace planomat::access {

std::chrono::seconds Throttle::lockedFor(const std::string& address, SteadyTime now) {
  MutexLock lock(mutex_);
  auto found = records_.find(address);
  if (found == records_.end() || found->second.lockedUntil <= now) return std::chrono::seconds(0);
  return std::chrono::ceil<std::chrono::seconds>(found->second.lockedUntil - now);
}

Throttle::Record& Throttle::recordOf(const std::string& address, SteadyTime now) {
  auto found = records_.find(address);
  if (found != records_.end()) {
    ages_.splice(ages_.begin(), ages_, found->second.age);
    return found->second;
  }
  if (records_.size() >= limits_.addresses) {
    records_.erase(ages_.back());
    ages_.pop_back();
  }
  ages_.push_front(address);
  Record& record = records_[address];
  record.age = ages_.begin();
  record.windowStart = now;
  return record;
}

FailureOutcome Throttle::recordFailure(const std::string& address, SteadyTime now) {
  MutexLock lock(mutex_);
  Record& record = recordOf(address, now);
  if (now - record.windowStart >= limits_.window) {
    record.windowStart = now;
    record.windowFailures = 0;
  }
  // A quiet spell as long as the longest lock forgives the earlier locks.
  if (record.lastLock.count() > 0 && now - record.lockedUntil >= limits_.longestLock) {
    record.lastLock = std::chrono::seconds(0);
    record.failures = 0;
    record.windowFailures = 0;
  }
  ++record.windowFailures;
  ++record.failures;
  // Locked once before: every further failure locks again, for twice as long.
  bool lockAgain = record.lastLock.count() > 0;
  if (!lockAgain && record.windowFailures < limits_.failuresBeforeLock) {
    return {false, record.failures, std::chrono::seconds(0)};
  }
  record.lastLock =
      lockAgain ? std::min(record.lastLock * 2, limits_.longestLock) : limits_.firstLock;
  record.lockedUntil = now + record.lastLock;
  return {true, record.failures, record.lastLock};
}

void Throttle::recordSuccess(const std::string& address) {
  MutexLock lock(mutex_);
  auto found = records_.find(address);
  if (found == records_.end()) return;
  ages_.erase(found->second.age);
  records_.erase(found);
}

std::size_t Throttle::size() const {
  MutexLock lock(mutex_);
  return records_.size();
}

}  // namespace planomat::access
