#include "access/credential_cache.hpp"

#include "access/crypto.hpp"

namespace planomat::access {

std::optional<std::size_t> CredentialCache::find(const std::string& digest,
                                                 Clock::time_point now) const {
  MutexLock lock(mutex_);
  std::optional<std::size_t> found;
  // Every entry is compared, so the time tells nothing of which one matched.
  for (const Entry& entry : entries_) {
    bool fresh = now - entry.added < lifetime_;
    if (constantTimeEquals(entry.digest, digest) && fresh) found = entry.account;
  }
  return found;
}

void CredentialCache::remember(std::string digest, std::size_t account, Clock::time_point now) {
  MutexLock lock(mutex_);
  std::erase_if(entries_, [&](const Entry& entry) {
    return entry.digest == digest || now - entry.added >= lifetime_;
  });
  if (entries_.size() >= capacity_) entries_.erase(entries_.begin());
  entries_.push_back(Entry{std::move(digest), account, now});
}

}  // namespace planomat::access
