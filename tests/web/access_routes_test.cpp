// Who may reach which route: accounts and tokens by role, with and without page tokens, and the
// audit lines of the state-changing requests.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "access/crypto.hpp"
#include "access/password_hash.hpp"
#include "support/fake_http.hpp"
#include "support/scratch_directory.hpp"
#include "support/test_service.hpp"
#include "web/guards.hpp"
#include "web/router.hpp"

namespace planomat {
namespace {

using testing::basic;
using testing::FakeRequest;
using testing::RecordingResponse;

std::string cheapHash(std::string_view password) {
  access::PasswordHash hash{access::Argon2Parameters{64, 1, 1}, std::string(16, 's'), {}};
  hash.tag = access::argon2id(password, hash.salt, hash.parameters, 32).value();
  return access::formatPasswordHash(hash);
}

struct Fixture {
  explicit Fixture(std::string auditLog = {}) {
    testing::TestSetup setup;
    setup.tasks = std::vector<TaskPtr>{testing::makeTask("A", "a.ps1", "5m")};
    loaded = testing::testConfig(setup);
    loaded.config.Users = std::vector<access::Entry>{{"vera", cheapHash("v"), "viewer"},
                                                     {"otto", cheapHash("o"), "operator"},
                                                     {"ada", cheapHash("a"), "admin"}};
    loaded.config.Tokens =
        std::vector<access::Entry>{{"prom", access::toHex(access::sha256("tv")), "viewer"},
                                   {"bot", access::toHex(access::sha256("to")), "operator"}};
    loaded.config.AuditLog = std::move(auditLog);
  }
  LoadedConfig loaded;
};

struct Client {
  const char* who;
  std::string authorization;
  access::Principal principal;  // for the page token
};

const Client kNobody{"nobody", "", {}};
const Client kSeed{
    "seed", testing::TestCredentials{}.authorization(), {"admin", access::Role::admin, true}};
const Client kVera{"vera", basic("vera:v"), {"vera", access::Role::viewer}};
const Client kOtto{"otto", basic("otto:o"), {"otto", access::Role::operator_}};
const Client kAda{"ada", basic("ada:a"), {"ada", access::Role::admin}};
const Client kProm{"prom", "Bearer tv", {"prom", access::Role::viewer, false, true}};
const Client kBot{"bot", "Bearer to", {"bot", access::Role::operator_, false, true}};
const Client kWrong{"wrong", basic("otto:x"), {}};

enum class Csrf { none, own, seeds, viewers };

struct RouteCase {
  const Client* client;
  const char* method;
  const char* target;
  Csrf csrf;
  int status;
};

void PrintTo(const RouteCase& c, std::ostream* out) {
  *out << c.client->who << " " << c.method << " " << c.target << " csrf=" << int(c.csrf);
}

class AccessRoutesTest : public ::testing::TestWithParam<RouteCase> {};

TEST_P(AccessRoutesTest, AnswersByRoleAndPageToken) {
  const RouteCase& c = GetParam();
  Fixture fixture;
  ConfigFile file(testing::kUnsavableConfigPath);
  Service service(realEnv(), std::move(fixture.loaded), file);
  auto stub = [](http::ResponseWriter& response, http::Request&) { response.write("OK"); };
  http::Handler router =
      buildRouter(service, RouteHandlers{stub, stub, stub, stub, stub, stub, stub, stub, stub});
  std::string token;
  if (c.csrf == Csrf::own) token = pageTokenFor(service, &c.client->principal);
  if (c.csrf == Csrf::seeds) token = pageTokenFor(service, &kSeed.principal);
  if (c.csrf == Csrf::viewers) token = pageTokenFor(service, &kVera.principal);
  FakeRequest request(c.method, c.target);
  request.from("127.0.0.1");
  if (!c.client->authorization.empty()) request.header("Authorization", c.client->authorization);
  if (!token.empty()) request.header("X-CSRF-Token", token);
  RecordingResponse response;
  router(response, request);
  EXPECT_EQ(response.status, c.status) << response.body;
  // With its own page token, a 403 can only be the role's.
  if (c.status == 403 && c.csrf == Csrf::own) {
    EXPECT_EQ(response.body, std::string(kForbiddenText) + "\n");
  }
}

constexpr const char* kRun = "/api/run?name=A";
constexpr const char* kSet = "/api/set-interval?name=A&interval=1h";
constexpr const char* kToggle = "/api/toggle?name=A&enable=1";
constexpr const char* kCancel = "/api/cancel?name=A";

INSTANTIATE_TEST_SUITE_P(Table, AccessRoutesTest,
                         ::testing::Values(
                             // Without or with wrong credentials: 401 everywhere.
                             RouteCase{&kNobody, "GET", "/", Csrf::none, 401},
                             RouteCase{&kNobody, "POST", kRun, Csrf::seeds, 401},
                             RouteCase{&kWrong, "GET", "/metrics", Csrf::none, 401},
                             RouteCase{&kWrong, "POST", kRun, Csrf::own, 401},
                             // Reading is every role's.
                             RouteCase{&kVera, "GET", "/", Csrf::none, 200},
                             RouteCase{&kVera, "GET", "/api/logs?name=A", Csrf::none, 200},
                             RouteCase{&kVera, "GET", "/api/output?name=A", Csrf::none, 200},
                             RouteCase{&kProm, "GET", "/metrics", Csrf::none, 200},
                             RouteCase{&kVera, "GET", "/api/audit", Csrf::none, 403},
                             RouteCase{&kOtto, "GET", "/api/audit", Csrf::none, 403},
                             RouteCase{&kAda, "GET", "/api/audit", Csrf::none, 200},
                             RouteCase{&kSeed, "GET", "/api/audit", Csrf::none, 200},
                             // A viewer changes nothing, whatever token it brings.
                             RouteCase{&kVera, "POST", kRun, Csrf::own, 403},
                             RouteCase{&kVera, "POST", kToggle, Csrf::own, 403},
                             RouteCase{&kVera, "POST", kCancel, Csrf::own, 403},
                             RouteCase{&kProm, "POST", kRun, Csrf::none, 403},
                             // An operator runs, cancels and switches, but changes no schedule.
                             RouteCase{&kOtto, "POST", kRun, Csrf::own, 200},
                             RouteCase{&kOtto, "POST", kToggle, Csrf::own, 200},
                             RouteCase{&kOtto, "POST", kCancel, Csrf::own, 200},
                             RouteCase{&kOtto, "POST", kSet, Csrf::own, 403},
                             RouteCase{&kOtto, "GET", kRun, Csrf::own, 405},
                             // An account's requests need its own page token: not none, not the
                             // seed's secret and not another account's.
                             RouteCase{&kOtto, "POST", kRun, Csrf::none, 403},
                             RouteCase{&kOtto, "POST", kRun, Csrf::seeds, 403},
                             RouteCase{&kOtto, "POST", kRun, Csrf::viewers, 403},
                             RouteCase{&kAda, "POST", kSet, Csrf::viewers, 403},
                             RouteCase{&kSeed, "POST", kSet, Csrf::viewers, 403},
                             RouteCase{&kAda, "POST", kSet, Csrf::own, 200},
                             // The seed account keeps the page token of old.
                             RouteCase{&kSeed, "POST", kSet, Csrf::seeds, 200},
                             RouteCase{&kSeed, "POST", kRun, Csrf::none, 403},
                             // A Bearer request needs no page token.
                             RouteCase{&kBot, "POST", kRun, Csrf::none, 200},
                             RouteCase{&kBot, "POST", kToggle, Csrf::none, 200},
                             RouteCase{&kBot, "POST", kSet, Csrf::none, 403}));

TEST(AccessRoutes, EachStateChangeA403AndALockLeaveAnAuditLine) {
  testing::ScratchDirectory scratch;
  Fixture fixture(scratch.path("audit.jsonl"));
  ConfigFile file(testing::kUnsavableConfigPath);
  Service service(realEnv(), std::move(fixture.loaded), file);
  http::Handler router = buildRouter(service);
  std::string adaToken = pageTokenFor(service, &kAda.principal);
  struct Step {
    const Client* client;
    std::string target;
    std::string address = "127.0.0.1";
  };
  std::vector<Step> steps = {{&kAda, "/api/set-interval?name=A&interval=1h"},
                             {&kAda, "/api/toggle?name=A&enable=1"},
                             {&kAda, "/api/cancel?name=A"},
                             {&kAda, "/api/run?name=Missing"},
                             {&kVera, "/api/toggle?name=A&enable=0"}};
  for (int i = 0; i < 10; ++i) steps.push_back({&kWrong, "/", "127.0.0.9"});
  for (const Step& step : steps) {
    FakeRequest request("POST", step.target);
    request.from(step.address).header("Authorization", step.client->authorization);
    request.header("X-CSRF-Token", step.client == &kAda ? adaToken : "");
    RecordingResponse response;
    router(response, request);
  }
  auto lines = service.access->audit->newest(100);
  ASSERT_TRUE(lines);
  ASSERT_EQ(lines->size(), 6u);
  const char* expected[] = {
      R"("address":"127.0.0.9","action":"lock","to":"60s","status":429})",
      R"("account":"vera","role":"viewer","address":"127.0.0.1","action":"toggle","task":"A","status":403})",
      R"("account":"ada","role":"admin","address":"127.0.0.1","action":"run","task":"Missing","status":404})",
      R"("account":"ada","role":"admin","address":"127.0.0.1","action":"cancel","task":"A","status":200})",
      R"("action":"toggle","task":"A","from":"interval=1h enabled=false","to":"interval=1h enabled=true","status":200})",
      R"("action":"set-interval","task":"A","from":"interval=5m enabled=false","to":"interval=1h enabled=false","status":200})",
  };
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_NE((*lines)[i].find(expected[i]), std::string::npos) << (*lines)[i];
  }
  FakeRequest read("GET", "/api/audit?limit=2");
  read.from("127.0.0.1").header("Authorization", kAda.authorization);
  RecordingResponse answer;
  router(answer, read);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "[\n" + (*lines)[0] + ",\n" + (*lines)[1] + "\n]");
}

}  // namespace
}  // namespace planomat
