// Accounts and their checks, the login throttle and the audit log.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "access/accounts.hpp"
#include "access/audit_log.hpp"
#include "access/authenticator.hpp"
#include "access/crypto.hpp"
#include "access/throttle.hpp"
#include "support/scratch_directory.hpp"

namespace planomat::access {
namespace {

using namespace std::chrono_literals;

// A cheap hash, so that the tests do not spend the real cost on every case.
std::string cheapHash(std::string_view password) {
  PasswordHash hash{Argon2Parameters{64, 1, 1}, std::string(16, 's'), {}};
  hash.tag = argon2id(password, hash.salt, hash.parameters, 32).value();
  return formatPasswordHash(hash);
}

const std::string kSha = std::string(64, 'a');

// ---- the account table at start-up -----------------------------------------------------------

struct TableCase {
  const char* description;
  std::string password;  // the seed's
  std::vector<Entry> users;
  std::vector<Entry> tokens;
  const char* error;  // the start of the message; null: accepted
};

void PrintTo(const TableCase& c, std::ostream* out) { *out << c.description; }

class AccountTableTest : public ::testing::TestWithParam<TableCase> {};

TEST_P(AccountTableTest, RefusesEachMalformedEntryWithItsPlace) {
  const TableCase& c = GetParam();
  auto table = buildAccountTable("admin", c.password, c.users, c.tokens);
  if (!c.error) {
    EXPECT_TRUE(table) << table.error().message;
    return;
  }
  ASSERT_FALSE(table);
  EXPECT_TRUE(table.error().message.starts_with(c.error)) << table.error().message;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AccountTableTest,
    ::testing::Values(
        TableCase{"plain seed password", "change-me", {}, {}, nullptr},
        TableCase{"hashed seed password", cheapHash("x"), {}, {}, nullptr},
        TableCase{"malformed seed hash", "$argon2id$v=19$m=64", {}, {}, "\"password\": "},
        TableCase{"seed hash of another variant",
                  "$argon2i$v=19$m=64,t=1,p=1$c2FsdHNhbHQ$" + std::string(43, 'A'),
                  {},
                  {},
                  "\"password\": "},
        TableCase{"good users and tokens",
                  "pw",
                  {{"anna", cheapHash("a"), "viewer"}, {"bert", cheapHash("b"), "operator"}},
                  {{"prom", kSha, "viewer"}},
                  nullptr},
        TableCase{"user without name", "pw", {{"", cheapHash("a"), "viewer"}}, {}, "users[0]: "},
        TableCase{"unknown role",
                  "pw",
                  {{"anna", cheapHash("a"), "boss"}},
                  {},
                  "users[0]: unbekannte Rolle \"boss\""},
        TableCase{"role in capitals", "pw", {{"anna", cheapHash("a"), "Admin"}}, {}, "users[0]: "},
        TableCase{"plain user password",
                  "pw",
                  {{"anna", "geheim", "viewer"}},
                  {},
                  "users[0]: \"password\" muss ein Argon2id-Hash sein"},
        TableCase{"name of the seed",
                  "pw",
                  {{"admin", cheapHash("a"), "viewer"}},
                  {},
                  "users[0]: Name \"admin\" doppelt"},
        TableCase{"name twice",
                  "pw",
                  {{"anna", cheapHash("a"), "viewer"}, {"anna", cheapHash("b"), "viewer"}},
                  {},
                  "users[1]: Name \"anna\" doppelt"},
        TableCase{"token digest too short",
                  "pw",
                  {},
                  {{"prom", "abcd", "viewer"}},
                  "tokens[0]: \"sha256\""},
        TableCase{"token digest not hex",
                  "pw",
                  {},
                  {{"prom", std::string(64, 'g'), "viewer"}},
                  "tokens[0]: \"sha256\""},
        TableCase{"token without role", "pw", {}, {{"prom", kSha, ""}}, "tokens[0]: unbekannte"},
        TableCase{"token name twice",
                  "pw",
                  {},
                  {{"prom", kSha, "viewer"}, {"prom", std::string(64, 'b'), "viewer"}},
                  "tokens[1]: Name \"prom\" doppelt"},
        TableCase{"token digest twice",
                  "pw",
                  {},
                  {{"a", kSha, "viewer"}, {"b", kSha, "admin"}},
                  "tokens[1]: derselbe"}));

// ---- authentication -----------------------------------------------------------------------------

Presented basic(std::string user, std::string password) {
  Presented presented{Presented::Kind::basic, user, password, {}, "Basic " + user + ":" + password};
  return presented;
}

Presented bearer(std::string token) {
  return Presented{Presented::Kind::bearer, {}, {}, token, "Bearer " + token};
}

AccountTable table() {
  return buildAccountTable("admin", "plain", {{"anna", cheapHash("anna-pw"), "viewer"}},
                           {{"prom", toHex(sha256("tok")), "operator"}})
      .value();
}

TEST(Authenticator, AdmitsEachKindOfCredentialWithItsRole) {
  Authenticator authenticator(table());
  auto now = std::chrono::steady_clock::now();
  struct Row {
    Presented presented;
    Admission admission;
    const char* name;
    Role role;
  } rows[] = {
      {basic("admin", "plain"), Admission::admitted, "admin", Role::admin},
      {basic("anna", "anna-pw"), Admission::admitted, "anna", Role::viewer},
      {basic("anna", "anna-pw"), Admission::admitted, "anna", Role::viewer},  // from the cache
      {bearer("tok"), Admission::admitted, "prom", Role::operator_},
      {basic("anna", "plain"), Admission::refused, "", Role::viewer},
      {basic("admin", "anna-pw"), Admission::refused, "", Role::viewer},
      {basic("nobody", "anna-pw"), Admission::refused, "", Role::viewer},
      {bearer("tok2"), Admission::refused, "", Role::viewer},
      {Presented{}, Admission::refused, "", Role::viewer},
  };
  for (const Row& row : rows) {
    Decision decision = authenticator.authenticate(row.presented, "127.0.0.1", now);
    EXPECT_EQ(decision.admission, row.admission) << row.presented.headerValue;
    EXPECT_EQ(decision.principal.name, row.name) << row.presented.headerValue;
    if (row.admission == Admission::admitted) {
      EXPECT_EQ(decision.principal.role, row.role);
    }
  }
  EXPECT_EQ(authenticator.failures(), 4u);  // the missing header is no failure
}

TEST(Authenticator, TheEleventhFailureOfAnAddressIsThrottledWhileAnotherLogsIn) {
  Authenticator authenticator(table());
  auto now = std::chrono::steady_clock::now();
  for (int i = 1; i <= 10; ++i) {
    Decision decision = authenticator.authenticate(basic("admin", "wrong"), "127.0.0.2", now);
    EXPECT_EQ(decision.admission, Admission::refused);
    EXPECT_EQ(decision.lock.has_value(), i == 10);
  }
  Decision locked = authenticator.authenticate(basic("admin", "plain"), "127.0.0.2", now);
  EXPECT_EQ(locked.admission, Admission::throttled);
  EXPECT_EQ(locked.retryAfter, 60s);
  EXPECT_EQ(authenticator.authenticate(basic("admin", "plain"), "127.0.0.1", now).admission,
            Admission::admitted);
  EXPECT_EQ(authenticator.authenticate(basic("admin", "plain"), "127.0.0.2", now + 61s).admission,
            Admission::admitted);
}

// Only a login that hashes tells of its wait, once, and before it waits for a place: with no
// place to be had it is turned away busy, having told all the same.
TEST(Authenticator, ALoginTellsOfItsWaitOnlyWhenItHashesAndBeforeItWaits) {
  Authenticator authenticator(table());
  auto now = std::chrono::steady_clock::now();
  struct Row {
    Presented presented;
    int notices;
  } rows[] = {
      {basic("admin", "plain"), 0},     // a plain password
      {basic("anna", "anna-pw"), 1},    // hashed
      {basic("anna", "anna-pw"), 0},    // remembered
      {basic("anna", "wrong"), 1},      // a wrong password costs the hash too
      {basic("nobody", "anna-pw"), 1},  // and so does an unknown name
      {bearer("tok"), 0},               // a token's digest is no hash to wait for
      {Presented{}, 0},                 // no credentials
      {Presented{Presented::Kind::malformed, {}, {}, {}, "Basic !"}, 0},
  };
  for (const Row& row : rows) {
    int notices = 0;
    authenticator.authenticate(row.presented, "127.0.0.1", now, [&] { ++notices; });
    EXPECT_EQ(notices, row.notices) << row.presented.headerValue;
  }

  Authenticator full(table(),
                     AuthenticatorLimits{.throttle = {}, .hashPlaces = 0, .hashWait = 0ms});
  bool told = false;
  Decision busy =
      full.authenticate(basic("anna", "anna-pw"), "127.0.0.1", now, [&] { told = true; });
  EXPECT_EQ(busy.admission, Admission::busy);
  EXPECT_TRUE(told);
}

TEST(Throttle, LockDoublesWithEachFurtherFailureUpToFifteenMinutes) {
  Throttle throttle;
  auto now = std::chrono::steady_clock::now();
  for (int i = 0; i < 9; ++i) EXPECT_FALSE(throttle.recordFailure("a", now).locked);
  EXPECT_EQ(throttle.recordFailure("a", now).lockFor, 60s);
  EXPECT_EQ(throttle.lockedFor("a", now + 30s), 30s);
  std::chrono::seconds expected[] = {120s, 240s, 480s, 900s, 900s};
  for (auto lock : expected) {
    now += 1000s;  // after the lock, within the quiet spell that would forgive it
    now -= 100s;
    FailureOutcome outcome = throttle.recordFailure("a", now);
    EXPECT_TRUE(outcome.locked);
    EXPECT_EQ(outcome.lockFor, lock);
  }
  EXPECT_EQ(throttle.lockedFor("b", now), 0s);
}

TEST(Throttle, FailuresSpreadOverMoreThanAMinuteDoNotLock) {
  Throttle throttle;
  auto now = std::chrono::steady_clock::now();
  for (int i = 0; i < 30; ++i) EXPECT_FALSE(throttle.recordFailure("a", now + i * 7s).locked);
}

TEST(Throttle, TableStaysBoundedWithAHundredThousandAddressesDroppingTheOldest) {
  Throttle throttle(ThrottleLimits{.addresses = 1000});
  auto now = std::chrono::steady_clock::now();
  for (int i = 0; i < 10; ++i) (void)throttle.recordFailure("first", now);
  for (int i = 0; i < 100000; ++i) (void)throttle.recordFailure("10.0." + std::to_string(i), now);
  EXPECT_EQ(throttle.size(), 1000u);
  EXPECT_EQ(throttle.lockedFor("first", now), 0s);  // dropped as the oldest
}

// ---- the audit log
// --------------------------------------------------------------------------------

AuditRecord record(std::string action, int status) {
  AuditRecord entry;
  entry.time = TimePoint::now();
  entry.account = "anna";
  entry.role = "operator";
  entry.address = "127.0.0.1";
  entry.action = std::move(action);
  entry.task = "Backup \"nachts\"";
  entry.from = "enabled=false";
  entry.to = "enabled=true";
  entry.status = status;
  return entry;
}

TEST(AuditLog, LineHoldsEveryFieldAsJson) {
  std::string line = auditLine(record("toggle", 200));
  EXPECT_NE(line.find("\"account\":\"anna\",\"role\":\"operator\",\"address\":\"127.0.0.1\","
                      "\"action\":\"toggle\",\"task\":\"Backup \\\"nachts\\\"\","
                      "\"from\":\"enabled=false\",\"to\":\"enabled=true\",\"status\":200}"),
            std::string::npos)
      << line;
}

TEST(AuditLog, ATornLastLineFromAKilledWriterIsSkippedAndTheNextLineStandsAlone) {
  testing::ScratchDirectory scratch;
  std::string path = scratch.path("audit.jsonl");
  std::vector<std::string> logged;
  {
    AuditLog log(platform::realHistoryFileSystem(), path,
                 [&](auto line) { logged.emplace_back(line); });
    log.record(record("run", 200));
    log.record(record("cancel", 200));
  }
  // What a kill in the middle of a write leaves: part of a line, no line feed.
  { std::ofstream(path, std::ios::app) << "{\"time\":\"2026-"; }
  AuditLog reopened(platform::realHistoryFileSystem(), path,
                    [&](auto line) { logged.emplace_back(line); });
  reopened.record(record("toggle", 403));
  auto lines = reopened.newest(10);
  ASSERT_TRUE(lines);
  ASSERT_EQ(lines->size(), 3u);
  EXPECT_NE((*lines)[0].find("\"toggle\""), std::string::npos);
  EXPECT_NE((*lines)[1].find("\"cancel\""), std::string::npos);
  EXPECT_NE((*lines)[2].find("\"run\""), std::string::npos);
  EXPECT_TRUE(logged.empty());
  EXPECT_EQ(reopened.newest(1)->size(), 1u);
}

TEST(AuditLog, RollsOverToDotOneAtTheSizeLimitAndReadsAcrossBoth) {
  testing::ScratchDirectory scratch;
  std::string path = scratch.path("audit.jsonl");
  AuditLog log(
      platform::realHistoryFileSystem(), path, [](auto) {}, 600);
  for (int i = 0; i < 6; ++i) log.record(record("run" + std::to_string(i), 200));
  EXPECT_LE(scratch.readText("audit.jsonl").size(), 600u);
  EXPECT_FALSE(scratch.readText("audit.jsonl.1").empty());
  auto lines = log.newest(100);
  ASSERT_TRUE(lines);
  EXPECT_GE(lines->size(), 4u);
  EXPECT_NE(lines->front().find("\"run5\""), std::string::npos);
}

TEST(AuditLog, AFailureIsLoggedOnceAndTheServiceGoesOn) {
  testing::ScratchDirectory scratch;
  std::vector<std::string> logged;
  AuditLog log(platform::realHistoryFileSystem(), scratch.path("missing/audit.jsonl"),
               [&](auto line) { logged.emplace_back(line); });
  log.record(record("run", 200));
  log.record(record("run", 200));
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_TRUE(logged[0].starts_with("WARN: Audit-Log nicht verfügbar: ")) << logged[0];
}

}  // namespace
}  // namespace planomat::access
