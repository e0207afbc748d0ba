#pragma once

// Logins that passed the Argon2id check, remembered for a few minutes so that a browser's
// every request does not cost a hash. Keyed by the SHA-256 of the Authorization header value,
// compared in constant time; bounded, the oldest entry going first.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.hpp"
#include "base/thread_annotations.hpp"

namespace planomat::access {

class CredentialCache {
 public:
  using Clock = std::chrono::steady_clock;

  explicit CredentialCache(std::size_t capacity = 64,
                           std::chrono::seconds lifetime = std::chrono::minutes(5))
      : capacity_(capacity), lifetime_(lifetime) {}

  // The account index remembered for this header digest, if still fresh.
  std::optional<std::size_t> find(const std::string& digest, Clock::time_point now) const
      EXCLUDES(mutex_);
  void remember(std::string digest, std::size_t account, Clock::time_point now) EXCLUDES(mutex_);

 private:
  struct Entry {
    std::string digest;
    std::size_t account = 0;
    Clock::time_point added;
  };

  const std::size_t capacity_;
  const std::chrono::seconds lifetime_;
  mutable Mutex mutex_;
  std::vector<Entry> entries_ GUARDED_BY(mutex_);  // oldest first
};

}  // namespace planomat::access
