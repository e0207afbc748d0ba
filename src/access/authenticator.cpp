#include "access/authenticator.hpp"

#include <string>

namespace planomat::access {
namespace {

Principal principalOf(const Account& account) {
  return Principal{account.name, account.role, account.seed, false};
}

}  // namespace

Authenticator::Authenticator(AccountTable table, AuthenticatorLimits limits)
    : table_(std::make_shared<const Generation>(Generation{std::move(table), 0})),
      gate_(limits.hashPlaces, limits.hashWait),
      throttle_(limits.throttle) {}

void Authenticator::replaceTable(AccountTable table) {
  MutexLock lock(tableMutex_);
  table_ = std::make_shared<const Generation>(Generation{std::move(table), table_->number + 1});
}

std::shared_ptr<const Authenticator::Generation> Authenticator::current() const {
  MutexLock lock(tableMutex_);
  return table_;
}

Decision Authenticator::authenticate(const Presented& presented, const std::string& address,
                                     SteadyTime now, const HashWaitNotice& willWait) {
  if (auto locked = throttle_.lockedFor(address, now); locked.count() > 0) {
    return Decision{Admission::throttled, {}, locked, std::nullopt};
  }
  // A request without credentials is a browser's first knock, not a failed login.
  if (presented.kind == Presented::Kind::none) return refuse(address, now, false);
  std::shared_ptr<const Generation> generation = current();
  const AccountTable& table = generation->table;
  std::size_t index = 0;
  Check check = Check::failed;
  if (presented.kind == Presented::Kind::basic) {
    check = checkBasic(*generation, presented, now, willWait, index);
  }
  if (presented.kind == Presented::Kind::bearer) check = checkToken(table, presented, index);
  if (check == Check::busy) return Decision{Admission::busy, {}, {}, std::nullopt};
  if (check == Check::failed) return refuse(address, now, true);
  throttle_.recordSuccess(address);
  if (presented.kind == Presented::Kind::bearer) {
    const ApiToken& token = table.tokens[index];
    return Decision{Admission::admitted, Principal{token.name, token.role, false, true}, {}, {}};
  }
  return Decision{Admission::admitted, principalOf(table.accounts[index]), {}, std::nullopt};
}

Decision Authenticator::refuse(const std::string& address, SteadyTime now, bool counts) {
  Decision decision{Admission::refused, {}, {}, std::nullopt};
  if (!counts) return decision;
  failures_.fetch_add(1, std::memory_order_relaxed);
  FailureOutcome outcome = throttle_.recordFailure(address, now);
  if (outcome.locked) decision.lock = outcome;
  return decision;
}

Authenticator::Check Authenticator::checkBasic(const Generation& generation,
                                               const Presented& presented, SteadyTime now,
                                               const HashWaitNotice& willWait,
                                               std::size_t& account) {
  const AccountTable& table = generation.table;
  std::optional<std::size_t> named;
  for (std::size_t i = 0; i < table.accounts.size(); ++i) {
    if (constantTimeEquals(table.accounts[i].name, presented.user)) named = i;
  }
  if (named && !table.accounts[*named].hash) {
    account = *named;
    return constantTimeEquals(table.accounts[*named].plain, presented.password) ? Check::passed
                                                                                : Check::failed;
  }
  // Remembered per table: after a reload an account's index may name another account.
  std::string digest = sha256(presented.headerValue) + ":" + std::to_string(generation.number);
  if (auto cached = cache_.find(digest, now); cached && cached == named) {
    account = *cached;
    return Check::passed;
  }
  if (!named) {
    // An unknown name costs what a wrong password costs, so the time does not tell which
    // names exist.
    for (std::size_t i = 0; i < table.accounts.size(); ++i) {
      if (table.accounts[i].hash)
        return verifyHashed(table, i, {}, willWait) == Check::busy ? Check::busy : Check::failed;
    }
    return Check::failed;
  }
  Check check = verifyHashed(table, *named, presented.password, willWait);
  if (check == Check::passed) {
    cache_.remember(std::move(digest), *named, now);
    account = *named;
  }
  return check;
}

Authenticator::Check Authenticator::verifyHashed(const AccountTable& table, std::size_t index,
                                                 std::string_view password,
                                                 const HashWaitNotice& willWait) {
  if (willWait) willWait();  // before the wait for a place, which may be the longer part
  HashGate::Place place = gate_.enter();
  if (!place) return Check::busy;
  const Account& account = table.accounts[index];
  bool matches = verifyPassword(*account.hash, password);
  return matches && !password.empty() ? Check::passed : Check::failed;
}

Authenticator::Check Authenticator::checkToken(const AccountTable& table,
                                               const Presented& presented, std::size_t& token) {
  std::string digest = sha256(presented.token);
  bool found = false;
  for (std::size_t i = 0; i < table.tokens.size(); ++i) {
    if (constantTimeEquals(table.tokens[i].digest, digest)) {
      token = i;
      found = true;
    }
  }
  return found ? Check::passed : Check::failed;
}

}  // namespace planomat::access
