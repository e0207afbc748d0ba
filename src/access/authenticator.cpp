#include "access/authenticator.hpp"

namespace planomat::access {
namespace {

Principal principalOf(const Account& account) {
  return Principal{account.name, account.role, account.seed, false};
}

}  // namespace

Authenticator::Authenticator(AccountTable table, AuthenticatorLimits limits)
    : table_(std::move(table)),
      gate_(limits.hashPlaces, limits.hashWait),
      throttle_(limits.throttle) {}

Decision Authenticator::authenticate(const Presented& presented, const std::string& address,
                                     SteadyTime now, const HashWaitNotice& willWait) {
  if (auto locked = throttle_.lockedFor(address, now); locked.count() > 0) {
    return Decision{Admission::throttled, {}, locked, std::nullopt};
  }
  // A request without credentials is a browser's first knock, not a failed login.
  if (presented.kind == Presented::Kind::none) return refuse(address, now, false);
  std::size_t index = 0;
  Check check = Check::failed;
  if (presented.kind == Presented::Kind::basic) check = checkBasic(presented, now, willWait, index);
  if (presented.kind == Presented::Kind::bearer) check = checkToken(presented, index);
  if (check == Check::busy) return Decision{Admission::busy, {}, {}, std::nullopt};
  if (check == Check::failed) return refuse(address, now, true);
  throttle_.recordSuccess(address);
  if (presented.kind == Presented::Kind::bearer) {
    const ApiToken& token = table_.tokens[index];
    return Decision{Admission::admitted, Principal{token.name, token.role, false, true}, {}, {}};
  }
  return Decision{Admission::admitted, principalOf(table_.accounts[index]), {}, std::nullopt};
}

Decision Authenticator::refuse(const std::string& address, SteadyTime now, bool counts) {
  Decision decision{Admission::refused, {}, {}, std::nullopt};
  if (!counts) return decision;
  failures_.fetch_add(1, std::memory_order_relaxed);
  FailureOutcome outcome = throttle_.recordFailure(address, now);
  if (outcome.locked) decision.lock = outcome;
  return decision;
}

Authenticator::Check Authenticator::checkBasic(const Presented& presented, SteadyTime now,
                                               const HashWaitNotice& willWait,
                                               std::size_t& account) {
  std::optional<std::size_t> named;
  for (std::size_t i = 0; i < table_.accounts.size(); ++i) {
    if (constantTimeEquals(table_.accounts[i].name, presented.user)) named = i;
  }
  if (named && !table_.accounts[*named].hash) {
    account = *named;
    return constantTimeEquals(table_.accounts[*named].plain, presented.password) ? Check::passed
                                                                                 : Check::failed;
  }
  std::string digest = sha256(presented.headerValue);
  if (auto cached = cache_.find(digest, now); cached && cached == named) {
    account = *cached;
    return Check::passed;
  }
  if (!named) {
    // An unknown name costs what a wrong password costs, so the time does not tell which
    // names exist.
    for (std::size_t i = 0; i < table_.accounts.size(); ++i) {
      if (table_.accounts[i].hash)
        return verifyHashed(i, {}, willWait) == Check::busy ? Check::busy : Check::failed;
    }
    return Check::failed;
  }
  Check check = verifyHashed(*named, presented.password, willWait);
  if (check == Check::passed) {
    cache_.remember(std::move(digest), *named, now);
    account = *named;
  }
  return check;
}

Authenticator::Check Authenticator::verifyHashed(std::size_t index, std::string_view password,
                                                 const HashWaitNotice& willWait) {
  if (willWait) willWait();  // before the wait for a place, which may be the longer part
  HashGate::Place place = gate_.enter();
  if (!place) return Check::busy;
  const Account& account = table_.accounts[index];
  bool matches = verifyPassword(*account.hash, password);
  return matches && !password.empty() ? Check::passed : Check::failed;
}

Authenticator::Check Authenticator::checkToken(const Presented& presented,
                                               std::size_t& token) const {
  std::string digest = sha256(presented.token);
  bool found = false;
  for (std::size_t i = 0; i < table_.tokens.size(); ++i) {
    if (constantTimeEquals(table_.tokens[i].digest, digest)) {
      token = i;
      found = true;
    }
  }
  return found ? Check::passed : Check::failed;
}

}  // namespace planomat::access
