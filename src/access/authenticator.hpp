#pragma once

// Decides who a request comes from: the credentials it presents checked against the account
// table, with the address throttle before and the credential cache around the Argon2id check.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "access/accounts.hpp"
#include "access/credential_cache.hpp"
#include "access/hash_gate.hpp"
#include "access/throttle.hpp"
#include "base/mutex.hpp"

namespace planomat::access {

// What the Authorization header presented, as the web front read it.
struct Presented {
  enum class Kind { none, malformed, basic, bearer };
  Kind kind = Kind::none;
  std::string user;
  std::string password;
  std::string token;
  std::string headerValue;  // the whole value, the credential cache's key
};

struct Principal {
  std::string name;
  Role role = Role::viewer;
  bool seed = false;   // the "username" account
  bool token = false;  // an API token, which needs no page token
};

enum class Admission {
  admitted,
  refused,    // no or wrong credentials: 401
  throttled,  // the address is locked: 429
  busy,       // no place for the hash came free in time: 503
};

struct Decision {
  Admission admission = Admission::refused;
  Principal principal;                 // when admitted
  std::chrono::seconds retryAfter{0};  // when throttled
  std::optional<FailureOutcome> lock;  // a failure that locked its address just now
};

struct AuthenticatorLimits {
  ThrottleLimits throttle;
  std::size_t hashPlaces = 2;
  std::chrono::milliseconds hashWait{100};
};

// Told on the caller's thread just before a login waits for a place to hash and then hashes,
// tens of milliseconds in all, so that a server can let other requests go on meanwhile. A
// login that needs no hash (a plain password, a remembered one, a token) tells nothing.
using HashWaitNotice = std::function<void()>;

class Authenticator {
 public:
  explicit Authenticator(AccountTable table, AuthenticatorLimits limits = {});

  Decision authenticate(const Presented& presented, const std::string& address, SteadyTime now,
                        const HashWaitNotice& willWait = {});

  // Wrong credentials since the start, for /metrics.
  std::uint64_t failures() const { return failures_.load(std::memory_order_relaxed); }
  // The client addresses whose failures the throttle holds now.
  std::size_t throttledAddresses() const { return throttle_.size(); }
  // Takes the accounts and tokens of a configuration read again; a request under way finishes
  // with those it began with, and a login remembered for the old ones counts no more.
  void replaceTable(AccountTable table) EXCLUDES(tableMutex_);

 private:
  enum class Check { passed, failed, busy };

  // One table as requests use it; its number keeps remembered logins apart from other tables'.
  struct Generation {
    AccountTable table;
    std::uint64_t number = 0;
  };

  std::shared_ptr<const Generation> current() const EXCLUDES(tableMutex_);
  Check checkBasic(const Generation& generation, const Presented& presented, SteadyTime now,
                   const HashWaitNotice& willWait, std::size_t& account);
  static Check checkToken(const AccountTable& table, const Presented& presented,
                          std::size_t& token);
  Check verifyHashed(const AccountTable& table, std::size_t index, std::string_view password,
                     const HashWaitNotice& willWait);
  Decision refuse(const std::string& address, SteadyTime now, bool counts);

  mutable Mutex tableMutex_;
  std::shared_ptr<const Generation> table_ GUARDED_BY(tableMutex_);
  CredentialCache cache_;
  HashGate gate_;
  Throttle throttle_;
  std::atomic<std::uint64_t> failures_{0};
};

}  // namespace planomat::access
