/*
 * Checks which handler a request reaches and what is answered when it reaches none. Most tests
 * call the built router directly with a fake request and stubs that write their own name, so the
 * body tells the route. Authentication has to answer before any redirect, method check or token
 * check. The last group sends raw bytes to a real server on a loopback port, where the server's
 * own reading of paths and headers takes part, and finally swaps the stubs for the service's real
 * handlers.
 */
#include "web/router.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>

#include "http/http_server.hpp"
#include "support/fake_http.hpp"
#include "support/loopback_client.hpp"
#include "support/serving_server.hpp"
#include "support/test_names.hpp"
#include "support/test_service.hpp"
#include "web/page.hpp"

namespace planomat {
namespace {

using namespace std::chrono_literals;
using testing::FakeRequest;
using testing::RawResponse;
using testing::RecordingResponse;
using testing::TestService;

// Built from the default credentials, which the service in the fixtures accepts too.
const std::string kAuthorization = testing::TestCredentials{}.authorization();
const std::string kToken = testing::TestCredentials{}.token();

// Stub handlers that answer with their own name, so a response tells which one ran.
RouteHandlers namedStubs() {
  auto stub = [](std::string name) {
    // The returned handler keeps its own copy of the name, because the parameter is gone by the
    // time a request arrives.
    return [name](http::ResponseWriter& response, http::Request&) { response.write(name); };
  };
  // C++ requires designated initializers to follow the order in which the members are declared.
  return RouteHandlers{.index = stub("index"),
                       .run = stub("run"),
                       .setInterval = stub("set-interval"),
                       .toggle = stub("toggle"),
                       .cancel = stub("cancel"),
                       .logs = stub("logs"),
                       .output = stub("output"),
                       .metrics = stub("metrics")};
}

class RouterTest : public ::testing::Test {
 protected:
  // Takes the request by reference so that a test can look at it afterwards, for instance at
  // bodyReads.
  RecordingResponse send(FakeRequest& request) {
    RecordingResponse response;
    router_(response, request);
    return response;
  }

  // Credentials are sent every time and only the token is optional. A test that needs a request
  // without credentials builds it itself and uses the other overload.
  RecordingResponse send(std::string method, std::string target, bool withToken = true) {
    FakeRequest request(std::move(method), std::move(target));
    request.header("Authorization", kAuthorization);
    if (withToken) request.header("X-CSRF-Token", kToken);
    return send(request);
  }

  // Declared before router_ on purpose: members are initialized in this order and router_ is built
  // from the service. Destruction runs the other way, so the router goes first.
  TestService fixture_;
  http::Handler router_ = buildRouter(fixture_.service, namedStubs());
};

// ---- Basic Auth before everything ----------------------------------------------------------

TEST_F(RouterTest, EveryPathWithoutCredentialsGets401AndNoRedirect) {
  // Mixes served paths, unknown ones and some that would be redirected with credentials. The same
  // 401 for all of them shows that the check comes before path cleaning, and that an unknown path
  // looks no different from a served one.
  for (std::string target :
       {"/", "/api/logs?name=a", "/api/run", "/static/x", "/static", "/nowhere",
        "/x/../api/logs?name=a", "//api//logs", "api", "/metrics", "/api/output?name=a"}) {
    for (std::string method : {"GET", "POST", "HEAD"}) {
      FakeRequest request(method, target);
      // A valid token is sent along to show that it does not stand in for the credentials.
      request.header("X-CSRF-Token", kToken);
      RecordingResponse response = send(request);
      EXPECT_EQ(response.status, 401) << method << " " << target;
      EXPECT_EQ(response.body, "Unauthorized\n") << method << " " << target;
      EXPECT_EQ(response.finalHeaders().get("WWW-Authenticate"), "Basic realm=\"Restricted\"");
      EXPECT_FALSE(response.finalHeaders().get("Location")) << method << " " << target;
    }
  }
}

// ---- routes, redirects and guards ----------------------------------------------------------

struct RouteCase {
  std::string method;
  std::string target;
  int status;
  std::string body;                       // the stub's name, or the exact error body
  // The default lets a row stop after its body. A row that turns withToken off has to write this
  // field out as an empty pair of braces.
  std::optional<std::string> location{};  // for a 301
  bool withToken = true;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the row with it when a
// case fails, instead of dumping its bytes.
void PrintTo(const RouteCase& c, std::ostream* out) { *out << c.method << " " << c.target; }

// Takes the router from RouterTest and the row from WithParamInterface, so the tables below all
// run through the one TEST_P.
class RouteTableTest : public RouterTest, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(RouteTableTest, AnswersAsTheTableSays) {
  const RouteCase& c = GetParam();
  RecordingResponse response = send(c.method, c.target, c.withToken);
  EXPECT_EQ(response.status, c.status);
  // The body of a redirect is not compared, since it depends on the method and has its own test
  // further down. For other answers a Location must be absent.
  if (c.status == 301) {
    EXPECT_EQ(response.finalHeaders().get("Location"), c.location);
  } else {
    EXPECT_EQ(response.body, c.body);
    EXPECT_FALSE(response.finalHeaders().get("Location"));
  }
}

// Two rows may share method and target, such as the POST to /api/run with and without a token. The
// index keeps their names apart, as GoogleTest demands unique ones.
std::string caseName(const ::testing::TestParamInfo<RouteCase>& info) {
  return info.param.method + "_" + testing::testNameOf(info.param.target) + "_" +
         std::to_string(info.index);
}

const std::string kNotAllowed = "Method Not Allowed\n";

// API paths match exactly; a trailing slash, other case or unknown path falls through to the
// index, whatever the method. Methods are case-sensitive, so "post" gets 405. Escapes are decoded
// within a segment but do not split it: %6C is an l, so /api/%6Cogs reaches the logs, while
// /api%2Flogs is one segment and gives the index. Encoded dots are not resolved as a parent step,
// and a malformed escape such as %zz is no error.
INSTANTIATE_TEST_SUITE_P(
    Routes, RouteTableTest,
    ::testing::Values(
        RouteCase{"GET", "/", 200, "index"}, RouteCase{"DELETE", "/", 200, "index"},
        RouteCase{"GET", "/api/logs?name=a", 200, "logs"},
        RouteCase{"POST", "/api/logs?name=a", 200, "logs", {}, false},
        RouteCase{"HEAD", "/api/logs", 200, "logs"}, RouteCase{"POST", "/api/run", 200, "run"},
        RouteCase{"POST", "/api/set-interval", 200, "set-interval"},
        RouteCase{"POST", "/api/toggle", 200, "toggle"},
        RouteCase{"POST", "/api/cancel", 200, "cancel"},
        RouteCase{"GET", "/api/run", 405, kNotAllowed},
        RouteCase{"HEAD", "/api/set-interval", 405, kNotAllowed},
        RouteCase{"post", "/api/toggle", 405, kNotAllowed},
        RouteCase{"PUT", "/api/cancel", 405, kNotAllowed},
        RouteCase{"POST", "/api/run", 403, "CSRF token invalid\n", {}, false},
        RouteCase{"POST", "/api/cancel", 403, "CSRF token invalid\n", {}, false},
        RouteCase{"POST", "/api/run/", 200, "index"}, RouteCase{"GET", "/api/run/", 200, "index"},
        RouteCase{"GET", "/api/logs/", 200, "index"}, RouteCase{"GET", "/api/logs/x", 200, "index"},
        RouteCase{"GET", "/API/LOGS", 200, "index"}, RouteCase{"POST", "/API/run", 200, "index"},
        RouteCase{"GET", "/favicon.ico", 200, "index"},
        RouteCase{"GET", "/index.html", 200, "index"}, RouteCase{"GET", "/api", 200, "index"},
        RouteCase{"GET", "/api/", 200, "index"}, RouteCase{"GET", "/api%2Flogs", 200, "index"},
        RouteCase{"GET", "/api/%6Cogs?name=a", 200, "logs"},
        RouteCase{"POST", "/%61pi/run", 200, "run"},
        RouteCase{"GET", "/%2e%2e/api/logs", 200, "index"}, RouteCase{"GET", "/a%zz", 200, "index"},
        RouteCase{"GET", "/static%2Fx", 200, "index"}),
    caseName);

// The two read-only routes answer any method, as /api/logs does, and need no token.
INSTANTIATE_TEST_SUITE_P(
    Watching, RouteTableTest,
    ::testing::Values(RouteCase{"GET", "/api/output?name=a", 200, "output"},
                      RouteCase{"POST", "/api/output?name=a", 200, "output", {}, false},
                      RouteCase{"HEAD", "/api/output", 200, "output"},
                      RouteCase{"GET", "/metrics", 200, "metrics"},
                      RouteCase{"POST", "/metrics", 200, "metrics", {}, false},
                      RouteCase{"DELETE", "/metrics?x=1", 200, "metrics"},
                      RouteCase{"GET", "/%6Detrics", 200, "metrics"},
                      RouteCase{"GET", "/metrics/", 200, "index"},
                      RouteCase{"GET", "/METRICS", 200, "index"},
                      RouteCase{"GET", "/api/output/", 200, "index"},
                      RouteCase{"GET", "/api/output/x", 200, "index"},
                      RouteCase{"GET", "/metrics//", 301, "", "/metrics/"},
                      RouteCase{"GET", "/api//output?name=a", 301, "", "/api/output?name=a"}),
    caseName);

// A bare /static gains its slash and keeps its query. A last segment equal to index.html is
// redirected to the relative "./", again with the query, and %2E is decoded before that
// comparison; xindex.html shows that the whole segment has to match. The other paths under
// /static/ get 404 instead of the index page.
INSTANTIATE_TEST_SUITE_P(
    Static, RouteTableTest,
    ::testing::Values(RouteCase{"GET", "/static", 301, "", "/static/"},
                      RouteCase{"POST", "/static?x=1", 301, "", "/static/?x=1"},
                      RouteCase{"GET", "/static/", 404, "404 page not found\n"},
                      RouteCase{"GET", "/static/app.js", 404, "404 page not found\n"},
                      RouteCase{"POST", "/static/run", 404, "404 page not found\n"},
                      RouteCase{"GET", "/static/web/", 404, "404 page not found\n"},
                      RouteCase{"GET", "/static/index.html", 301, "", "./"},
                      RouteCase{"GET", "/static/web/index.html", 301, "", "./"},
                      RouteCase{"GET", "/static/index.html?a=b", 301, "", "./?a=b"},
                      RouteCase{"GET", "/static/index%2Ehtml", 301, "", "./"},
                      RouteCase{"GET", "/static/xindex.html", 404, "404 page not found\n"}),
    caseName);

// Empty and dot segments vanish, and a parent step removes the segment before it or, at the root,
// nothing: /../..//x becomes /x. A trailing slash is kept, so /a/b/../ gives /a/ but /a/b/.. gives
// /a. Encoded slashes stay as they are, and a missing first slash is added. The query is copied
// unchanged, though an empty one is dropped from the redirect. Double slashes inside the query
// cause no redirect, as /a?b//c shows.
INSTANTIATE_TEST_SUITE_P(
    Cleaning, RouteTableTest,
    ::testing::Values(
        RouteCase{"GET", "/api//logs?name=a", 301, "", "/api/logs?name=a"},
        RouteCase{"GET", "/x/../api/logs?name=a", 301, "", "/api/logs?name=a"},
        RouteCase{"GET", "/static/../api/logs", 301, "", "/api/logs"},
        RouteCase{"POST", "/api//run", 301, "", "/api/run"}, RouteCase{"GET", "//", 301, "", "/"},
        RouteCase{"GET", "/..", 301, "", "/"}, RouteCase{"GET", "/../..//x", 301, "", "/x"},
        RouteCase{"GET", "/a/./b/", 301, "", "/a/b/"}, RouteCase{"GET", "/a/b/..", 301, "", "/a"},
        RouteCase{"GET", "/a/b/../", 301, "", "/a/"},
        RouteCase{"GET", "/api/logs/.", 301, "", "/api/logs"},
        RouteCase{"GET", "api/logs", 301, "", "/api/logs"},
        RouteCase{"GET", "/a%2F%2Fb//c", 301, "", "/a%2F%2Fb/c"},
        RouteCase{"GET", "/a//?", 301, "", "/a/"}, RouteCase{"GET", "/a?", 200, "index"},
        RouteCase{"GET", "/a?b//c", 200, "index"}),
    caseName);

// ---- the form of a redirect ----------------------------------------------------------------

TEST_F(RouterTest, RedirectBodyAndTypeDependOnTheMethod) {
  RecordingResponse get = send("GET", "/api//logs?name=a");
  EXPECT_EQ(get.finalHeaders().get("Content-Type"), "text/html; charset=utf-8");
  // The link holds only the path, while the Location header for the same request keeps the query.
  EXPECT_EQ(get.body, "<a href=\"/api/logs\">Moved Permanently</a>.\n\n");

  RecordingResponse head = send("HEAD", "/api//logs");
  EXPECT_EQ(head.status, 301);
  EXPECT_EQ(head.finalHeaders().get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(head.body, "");

  // The lower-case "get" counts as some other method, so it gets neither type nor body.
  for (std::string method : {"POST", "PUT", "get"}) {
    RecordingResponse other = send(method, "/api//logs");
    EXPECT_EQ(other.status, 301) << method;
    EXPECT_FALSE(other.finalHeaders().get("Content-Type")) << method;
    EXPECT_EQ(other.body, "") << method;
  }
}

TEST_F(RouterTest, RedirectLinkIsHtmlEscaped) {
  // The same path appears in two forms: the header carries it raw, and only the link in the body
  // is escaped for HTML.
  RecordingResponse response = send("GET", "/a\"<b>'&//c?q=<x>");
  EXPECT_EQ(response.finalHeaders().get("Location"), "/a\"<b>'&/c?q=<x>");
  EXPECT_EQ(response.body, "<a href=\"/a&#34;&lt;b&gt;&#39;&amp;/c\">Moved Permanently</a>.\n\n");
}

// Unlike the cleaning redirects, this one has no type or body even for a GET.
TEST_F(RouterTest, IndexHtmlRedirectHasNoTypeAndNoBody) {
  RecordingResponse response = send("GET", "/static/index.html");
  EXPECT_EQ(response.status, 301);
  EXPECT_FALSE(response.finalHeaders().get("Content-Type"));
  EXPECT_EQ(response.body, "");
}

TEST_F(RouterTest, GuardRejectionLeavesTheBodyUnreadAndTheHandlerIdle) {
  // The request has credentials, a form type and a body, so the method is the first thing that can
  // be refused. Zero body reads show that no token was looked for in the form.
  FakeRequest request("GET", "/api/run",
                      "csrf_token=" + testing::TestCredentials{}.csrfKey + "&name=a");
  request.header("Authorization", kAuthorization)
      .header("Content-Type", "application/x-www-form-urlencoded");
  RecordingResponse response = send(request);
  EXPECT_EQ(response.status, 405);
  EXPECT_FALSE(response.finalHeaders().get("Allow"));
  EXPECT_EQ(request.bodyReads, 0);
}

// ---- over loopback with the real server ----------------------------------------------------

class RouterOverLoopback : public ::testing::Test {
 protected:
  void SetUp() override {
    // Needed by the test that serves the real page; the stubs would do without it.
    ASSERT_TRUE(loadPageTemplate());
    start(buildRouter(fixture_.service, namedStubs()));
  }

  // Returns void because a GoogleTest ASSERT can only be used in such a function.
  void start(http::Handler handler) { ASSERT_TRUE(server_.startOnLoopback(std::move(handler))); }

  // Makes a new client for each exchange, so no connection carries over from one request to the
  // next.
  RawResponse send(std::string_view raw) {
    return testing::LoopbackClient(server_.port()).exchange(raw);
  }

  // extraHeaders is either empty or a run of complete lines, each ending in CR LF. The CR LF added
  // last then forms the empty line that closes the header block.
  RawResponse get(std::string_view target, std::string_view extraHeaders) {
    return send("GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                std::string(extraHeaders) + "\r\n");
  }

  TestService fixture_;
  // Declared after fixture_ so that it is destroyed first, while the service its router was built
  // from still exists.
  testing::ServingServer server_;
};

TEST_F(RouterOverLoopback, UncleanPathsArriveAsSentAndAreRedirected) {
  const std::string auth = "Authorization: " + kAuthorization + "\r\n";
  struct Case {
    std::string target;
    std::string location;
  };
  // The request line is written by hand, so dots and doubled slashes reach the server as they
  // stand here. The encoded slash in the last query must come back still encoded.
  for (const Case& c :
       {Case{"/x/../api/logs?name=a", "/api/logs?name=a"}, Case{"//api//logs", "/api/logs"},
        Case{"/static", "/static/"}, Case{"/./api/./logs?x=%2F", "/api/logs?x=%2F"}}) {
    RawResponse response = get(c.target, auth);
    ASSERT_TRUE(response.error.empty()) << response.error;
    EXPECT_EQ(response.status, 301) << c.target;
    EXPECT_EQ(response.header("Location"), c.location) << c.target;
  }
  RawResponse oneSegment = get("/api%2Flogs", auth);
  EXPECT_EQ(oneSegment.body, "index");
}

TEST_F(RouterOverLoopback, AuthorizationHeaderSpacing) {
  struct Case {
    std::string header;
    int status;
  };
  // Skips the 6 characters of "Basic " and leaves the encoded credentials, so each case can set
  // its own spacing.
  std::string encoded(kAuthorization.substr(6));
  // Spaces and tabs around the whole header value are ignored, and the scheme may be in any case.
  // Between scheme and credentials exactly one space is accepted: a second one, or a tab, gives
  // 401, as does a space inside the encoded text.
  for (const Case& c :
       {Case{"Authorization:Basic " + encoded, 200},
        Case{"Authorization: \t Basic " + encoded + " \t", 200},
        Case{"authorization: bAsIc " + encoded, 200}, Case{"Authorization: Basic  " + encoded, 401},
        Case{"Authorization: Basic\t" + encoded, 401},
        Case{"Authorization: Basic " + encoded.substr(0, 8) + " " + encoded.substr(8), 401},
        Case{"Authorization:", 401}}) {
    RawResponse response = get("/api/logs", c.header + "\r\n");
    ASSERT_TRUE(response.error.empty()) << response.error;
    EXPECT_EQ(response.status, c.status) << c.header;
    if (c.status == 401) {
      EXPECT_EQ(response.header("WWW-Authenticate"), "Basic realm=\"Restricted\"");
      EXPECT_EQ(response.body, "Unauthorized\n");
    }
  }
  // This path would be redirected with credentials; without them the 401 must come first over a
  // real connection too.
  RawResponse noCredentials = get("/x/../api/logs", "");
  EXPECT_EQ(noCredentials.status, 401);
  EXPECT_FALSE(noCredentials.header("Location"));
}

TEST_F(RouterOverLoopback, ServiceRoutesReachThePageAndTheApi) {
  // SetUp has already started the server with the stubs, so it is stopped before the same object
  // is started again with the service's own handlers.
  ASSERT_TRUE(server_.stop().has_value());
  start(buildRouter(fixture_.service));
  const std::string auth = "Authorization: " + kAuthorization + "\r\n";

  // The trailing slash makes this a path other than the logs route, so the page answers.
  RawResponse page = get("/api/logs/", auth);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");

  RawResponse logs = get("/api/logs?name=missing", auth);
  // This 404 comes from the logs handler, as its body shows; the router's own 404 under /static/
  // reads differently.
  EXPECT_EQ(logs.status, 404);
  EXPECT_EQ(logs.body, "Task not found\n");

  RawResponse run =
      send(testing::rawRequest("POST", "/api/run?name=missing", kAuthorization,
                               "application/x-www-form-urlencoded", "csrf_token=" + kToken));
  EXPECT_EQ(run.status, 404);
  EXPECT_EQ(run.body, "Task not found\n");
}

}  // namespace
}  // namespace planomat
