#include "web/guards.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "access/password_hash.hpp"
#include "http/http_server.hpp"
#include "support/fake_http.hpp"
#include "support/loopback_client.hpp"
#include "support/serving_server.hpp"
#include "support/test_names.hpp"
#include "support/test_service.hpp"
#include "support/wait.hpp"

namespace planomat {
namespace {

using namespace std::chrono_literals;
using testing::base64Of;
using testing::basic;
using testing::FakeRequest;
using testing::RecordingResponse;
using testing::TestCredentials;
using testing::TestService;

// ---- writeError ----------------------------------------------------------------------------

TEST(WriteError, SendsMessageAndLineFeedAsPlainText) {
  RecordingResponse response;
  // Headers a handler may have set before it failed. The length and type describe a body that is
  // not sent, so one must go and the other be replaced, while the login challenge has to survive.
  response.headers().set("Content-Length", "99");
  response.headers().set("Content-Type", "application/json");
  response.headers().set("WWW-Authenticate", "Basic realm=\"Restricted\"");

  writeError(response, "Task not found", 404);

  EXPECT_EQ(response.status, 404);
  EXPECT_EQ(response.body, "Task not found\n");
  const http::Headers& sent = response.finalHeaders();
  EXPECT_FALSE(sent.get("Content-Length"));
  EXPECT_EQ(sent.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(sent.get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(sent.get("WWW-Authenticate"), "Basic realm=\"Restricted\"");
  // Three were set; the length is dropped, the type is replaced in place and nosniff is added: 3 -
  // 1 + 1 = 3.
  EXPECT_EQ(sent.fields().size(), 3u);  // one Content-Type, no second one left behind
}

// ---- basicAuth -----------------------------------------------------------------------------

struct AuthCase {
  const char* description;
  std::vector<std::string> authorization;  // header values in order; none for no header
  bool admitted;
  // Rows that leave this out run against the default credentials, which the first row expects to
  // be admin and s3cret.
  TestCredentials configured = {};
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// AuthCase. It makes a failing row show its description.
void PrintTo(const AuthCase& c, std::ostream* out) { *out << c.description; }

class BasicAuthTest : public ::testing::TestWithParam<AuthCase> {};

// Runs one row through the guard. A refused request must show both signs: the inner handler did
// not run, and the full 401 answer was written.
TEST_P(BasicAuthTest, AdmitsOnlyTheConfiguredCredentials) {
  const AuthCase& c = GetParam();
  TestService fixture(c.configured);
  // Captured by reference, so it proves whether the inner handler ran even if the response alone
  // looked right.
  bool passed = false;
  http::Handler guarded =
      basicAuth(fixture.service, [&](http::ResponseWriter& response, http::Request&) {
        passed = true;
        response.write("inner");
      });
  FakeRequest request("GET", "/");
  // Two values give two Authorization headers in this order, and an empty list sends none, which
  // differs from one header with an empty value.
  for (const std::string& value : c.authorization) request.header("Authorization", value);
  RecordingResponse response;

  guarded(response, request);

  EXPECT_EQ(passed, c.admitted);
  if (c.admitted) {
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "inner");
    EXPECT_FALSE(response.finalHeaders().get("WWW-Authenticate"));
    return;
  }
  EXPECT_EQ(response.status, 401);
  EXPECT_EQ(response.body, "Unauthorized\n");
  // Twelve letters and the line feed.
  EXPECT_EQ(response.body.size(), 13u);
  const http::Headers& sent = response.finalHeaders();
  EXPECT_EQ(sent.get("WWW-Authenticate"), "Basic realm=\"Restricted\"");
  // Basic and a blank are 6 characters, realm= is 6, the quoted word is 12: 24 in all.
  EXPECT_EQ(sent.get("WWW-Authenticate")->size(), 24u);
  EXPECT_EQ(sent.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(sent.get("X-Content-Type-Options"), "nosniff");
}

// The scheme name matches in any letter case, but exactly one blank must follow it. User and
// password are split at the first colon: "admin:pa:ss" gives the password "pa:ss", while
// "ad:min:x" gives user "ad" and password "min:x", so a configured user "ad:min" cannot match. The
// credentials themselves are compared byte for byte, with case, trailing blanks and length all
// counting. The row with two headers has the right one second and is still refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, BasicAuthTest,
    ::testing::Values(AuthCase{"right credentials", {basic("admin:s3cret")}, true},
                      AuthCase{"no header", {}, false}, AuthCase{"empty header", {""}, false},
                      AuthCase{"other scheme", {"Bearer " + base64Of("admin:s3cret")}, false},
                      AuthCase{"scheme in lower case", {"basic " + base64Of("admin:s3cret")}, true},
                      AuthCase{"scheme in upper case", {"BASIC " + base64Of("admin:s3cret")}, true},
                      AuthCase{"scheme without blank", {"Basic" + base64Of("admin:s3cret")}, false},
                      AuthCase{"two blanks", {"Basic  " + base64Of("admin:s3cret")}, false},
                      AuthCase{"tab for blank", {"Basic\t" + base64Of("admin:s3cret")}, false},
                      AuthCase{"scheme only", {"Basic "}, false},
                      AuthCase{"not base64", {"Basic admin:s3cret"}, false},
                      AuthCase{"padding stripped", {"Basic YWRtaW46czNjcmV0IQ"}, false},
                      AuthCase{"trailing blank", {basic("admin:s3cret") + " "}, false},
                      AuthCase{"url-safe alphabet", {"Basic YWRtaW46czNjcmV0-_=="}, false},
                      AuthCase{"no colon", {basic("admins3cret")}, false},
                      AuthCase{"wrong password", {basic("admin:wrong")}, false},
                      AuthCase{"wrong user", {basic("root:s3cret")}, false},
                      AuthCase{"user in other case", {basic("Admin:s3cret")}, false},
                      AuthCase{"password in other case", {basic("admin:S3cret")}, false},
                      AuthCase{"password with trailing blank", {basic("admin:s3cret ")}, false},
                      AuthCase{"empty password", {basic("admin:")}, false},
                      AuthCase{"password a prefix", {basic("admin:s3cre")}, false},
                      AuthCase{"only the first header counts",
                               {basic("admin:wrong"), basic("admin:s3cret")},
                               false},
                      AuthCase{"password containing colons",
                               {basic("admin:pa:ss")},
                               true,
                               {.username = "admin", .password = "pa:ss"}},
                      AuthCase{"user containing a colon can never pass",
                               {basic("ad:min:x")},
                               false,
                               {.username = "ad:min", .password = "x"}},
                      AuthCase{"bytes beyond ASCII compared as bytes",
                               {basic("b\xc3\xa4r:\xff\x01")},
                               true,
                               {.username = "b\xc3\xa4r", .password = "\xff\x01"}}),
    [](const auto& info) { return testing::testNameOf(info.param.description); });

// A login that waits for a place to hash gives its event loop away: on the one loop, a request
// that came after it is answered while it still waits.
TEST(BasicAuth, ALoginWaitingToHashHoldsUpNoOtherRequest) {
  TestCredentials credentials;
  TestService fixture(credentials);
  // No place to hash: every hashed login waits the whole time, then is turned away busy.
  fixture.service.access = access::makeAccess(
      credentials.username, access::hashPassword(credentials.password).value(), {}, {}, "",
      access::AuthenticatorLimits{.throttle = {}, .hashPlaces = 0, .hashWait = 2s});
  http::ServerSettings settings;
  settings.listen = "127.0.0.1:0";
  settings.ioThreads = 1;
  settings.handler = basicAuth(fixture.service, [](http::ResponseWriter& response, http::Request&) {
    response.write("inner");
  });
  testing::ServingServer serving;
  ASSERT_TRUE(serving.start(std::move(settings)));

  std::atomic<int> answers{0};
  testing::LoopbackClient login(serving.port(), 10s);
  ASSERT_TRUE(login.send(testing::rawRequest("GET", "/", credentials.authorization())));
  ASSERT_TRUE(testing::waitUntil([&] { return serving.server().threads() >= 2; }));
  auto loginAnswer = std::async(std::launch::async, [&] {
    testing::RawResponse response = login.read();
    return std::pair(response.status, ++answers);
  });
  testing::LoopbackClient other(serving.port(), 10s);
  testing::RawResponse refused = other.exchange(testing::rawRequest("GET", "/", ""));
  int otherAt = ++answers;

  EXPECT_EQ(refused.status, 401);
  auto [loginStatus, loginAt] = loginAnswer.get();
  EXPECT_EQ(loginStatus, 503);
  EXPECT_LT(otherAt, loginAt) << "the request after the login waited for its hash";
}

// ---- requirePOST and validateCSRF ----------------------------------------------------------

const std::string kSecret = TestCredentials{}.csrfKey;
// Without this type on the request the body would not count as a form, so the test adds it
// whenever a row has a body.
constexpr std::string_view kFormType = "application/x-www-form-urlencoded";

struct PostCase {
  const char* description;
  std::string method;
  std::string target;
  std::string body;                        // sent as a URL-encoded form when not empty
  // An absent value sends no header, while an empty string sends an empty one; the rows write
  // these as {} and "".
  std::optional<std::string> headerToken;  // X-CSRF-Token
  int status;                              // 0: the wrapped handler ran
};

void PrintTo(const PostCase& c, std::ostream* out) { *out << c.description; }

class RequirePostTest : public ::testing::TestWithParam<PostCase> {};

// Runs one row through requirePOST. Status 0 stands for admission, so the first check compares the
// flag with the row, and only refused rows go on to the status and message checks.
TEST_P(RequirePostTest, AdmitsPostsThatCarryTheToken) {
  const PostCase& c = GetParam();
  TestService fixture;
  bool ran = false;
  http::Handler guarded =
      requirePOST(fixture.service, [&](http::ResponseWriter& response, http::Request&) {
        ran = true;
        response.write("OK");
      });
  FakeRequest request(c.method, c.target, c.body);
  if (!c.body.empty()) request.header("Content-Type", kFormType);
  if (c.headerToken) request.header("X-CSRF-Token", *c.headerToken);
  RecordingResponse response;

  guarded(response, request);

  EXPECT_EQ(ran, c.status == 0);
  if (c.status == 0) {
    EXPECT_EQ(response.body, "OK");
    return;
  }
  EXPECT_EQ(response.status, c.status);
  // Rows know just two refusals, 405 for the method and 403 for the token. A row with another
  // status would be compared with the CSRF message.
  EXPECT_EQ(response.body, c.status == 405 ? "Method Not Allowed\n" : "CSRF token invalid\n");
  EXPECT_FALSE(response.finalHeaders().get("Allow"));
  EXPECT_EQ(response.finalHeaders().get("X-Content-Type-Options"), "nosniff");
  if (c.status == 405) {
    EXPECT_EQ(request.bodyReads, 0) << "the body is read only for a POST";
  }
}

const std::string kToken = TestCredentials{}.token();
// Built from kToken, so it must stay below it: objects at namespace scope in one file are
// initialised from top to bottom. The token is inserted without URL escaping.
const std::string kField = "csrf_token=" + kToken;

// The 405 rows carry a valid token in both body and header, so only the method can be the reason
// for the refusal. "post" is among them because methods are compared with their letter case. These
// descriptions serve directly as test names and may therefore hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Methods, RequirePostTest,
    ::testing::Values(PostCase{"GET", "GET", "/api/run", kField, kToken, 405},
                      PostCase{"HEAD", "HEAD", "/api/run", kField, kToken, 405},
                      PostCase{"lower_case_post", "post", "/api/run", kField, kToken, 405},
                      PostCase{"PUT", "PUT", "/api/run", kField, kToken, 405},
                      PostCase{"POST_without_any_token", "POST", "/api/run", "", {}, 403}),
    [](const auto& info) { return std::string(info.param.description); });

INSTANTIATE_TEST_SUITE_P(
    Tokens, RequirePostTest,
    ::testing::Values(
        PostCase{"page_token_in_body", "POST", "/", kField, {}, 0},
        PostCase{"bare_secret", "POST", "/", "csrf_token=" + std::string(kSecret), {}, 0},
        PostCase{"secret_and_anything",
                 "POST",
                 "/",
                 "csrf_token=" + std::string(kSecret) + "zz%00",
                 {},
                 0},
        PostCase{"proper_prefix_of_secret",
                 "POST",
                 "/",
                 "csrf_token=" + std::string(kSecret.substr(0, kSecret.size() - 1)),
                 {},
                 403},
        PostCase{"last_byte_differs",
                 "POST",
                 "/",
                 "csrf_token=" + std::string(kSecret.substr(0, kSecret.size() - 1)) + "Z",
                 {},
                 403},
        PostCase{"first_byte_differs",
                 "POST",
                 "/",
                 "csrf_token=k" + std::string(kSecret.substr(1)) + ":1",
                 {},
                 403},
        PostCase{
            "secret_in_other_case", "POST", "/", "csrf_token=k3Yk3Yk3Yk3Yk3Yk3Yk3Yk3Y", {}, 403},
        PostCase{"secret_not_at_start", "POST", "/", "csrf_token=x" + kToken, {}, 403},
        PostCase{"token_in_query_of_post", "POST", "/api/run?csrf_token=" + kToken, "", {}, 0},
        PostCase{"token_in_header", "POST", "/", "", kToken, 0},
        PostCase{"empty_field_then_header", "POST", "/", "csrf_token=&name=a", kToken, 0},
        PostCase{"wrong_field_beats_right_header", "POST", "/", "csrf_token=wrong", kToken, 403},
        PostCase{"empty_header", "POST", "/", "", "", 403},
        PostCase{"wrong_header", "POST", "/", "", "nope", 403},
        PostCase{"body_token_beats_query_token", "POST", "/?csrf_token=wrong", kField, {}, 0},
        PostCase{"token_lost_to_a_bad_escape", "POST", "/", "csrf_token=" + kToken + "%zz", kToken,
                 0},
        PostCase{"token_lost_to_a_semicolon", "POST", "/", "csrf_token=" + kToken + ";x", {}, 403}),
    [](const auto& info) { return std::string(info.param.description); });

// Header names are case-insensitive in HTTP, so the lower-case spelling must be found like the
// usual one.
TEST(ValidateCSRF, ReadsTheHeaderWhateverItsLetterCase) {
  TestService fixture;
  FakeRequest request("POST", "/");
  request.header("x-csrf-token", kToken);
  WebRequest webRequest(request);
  EXPECT_TRUE(validateCSRF(fixture.service, webRequest));
}

// The valid token comes second and must not rescue the request, just as with repeated
// Authorization headers above.
TEST(ValidateCSRF, UsesTheFirstHeaderValue) {
  TestService fixture;
  FakeRequest request("POST", "/");
  request.header("X-CSRF-Token", "wrong").header("X-CSRF-Token", kToken);
  WebRequest webRequest(request);
  EXPECT_FALSE(validateCSRF(fixture.service, webRequest));
}

}  // namespace
}  // namespace planomat
