// The control API over real loopback sockets: the real server, router, guards, script runner
// and stand-in interpreter, with tasks.json saved into a scratch directory.

#include "web/api.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "http/http_server.hpp"
#include "platform/platform.hpp"
#include "service/service.hpp"
#include "support/fake_http.hpp"
#include "support/loopback_client.hpp"
#include "support/scoped_environment.hpp"
#include "support/scratch_directory.hpp"
#include "support/serving_server.hpp"
#include "support/test_service.hpp"
#include "support/wait.hpp"
#include "web/router.hpp"

namespace planomat {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using testing::LoopbackClient;
using testing::rawRequest;
using testing::RawResponse;
using testing::ServingServer;
using testing::waitUntil;

// A secret with a prefix that reads like a token ("s3cr3t"), to be refused as one.
const testing::TestCredentials kCredentials{.password = "geheim",
                                            .csrfKey = "s3cr3t-for-the-api-tests"};
// Built from kCredentials during static initialisation, so it has to stay below it: objects of one
// source file are initialised in the order of their definitions.
const std::string kAuthorization = kCredentials.authorization();
constexpr std::string_view kFormType = "application/x-www-form-urlencoded";
// Spaces, an ampersand, angle brackets and a two-byte UTF-8 letter in one name. Sent raw in a
// form, the ampersand would end the field after "Backup ", so the task is found only if the name
// was encoded on the way out and decoded again by the server.
constexpr std::string_view kOddName = "Backup & <Sync> \xC3\xA4";

// Scripts in the stand-in interpreter's PowerShell subset.
const std::pair<const char*, const char*> kScripts[] = {
    {"quick.ps1", "Write-Output 'fertig'\n"},
    {"slow.ps1", "Start-Sleep -Milliseconds 20000\n"},
    {"brief.ps1", "Start-Sleep -Milliseconds 1000\nWrite-Output 'kurz'\n"},
    {"failing.ps1", "exit 3\n"},
    {"markup.ps1", "Write-Output '<b>&</b>'\n"},
    {"umlaut.ps1", "Write-Output 'K\xE4se'\n"},  // a code-page umlaut, not UTF-8
};

std::vector<TaskPtr> scriptTasks() {
  using testing::makeTask;
  std::vector<TaskPtr> tasks = {
      makeTask("quick", "quick.ps1"),
      makeTask("slow", "slow.ps1"),
      makeTask("failing", "failing.ps1"),
      makeTask("missing", "nope.ps1"),
      makeTask("markup", "markup.ps1"),
      makeTask("umlaut", "umlaut.ps1"),
      makeTask("idle", "quick.ps1", "5m", false),
      makeTask("scheduled", "quick.ps1", "5m", true),
      makeTask(std::string(kOddName), "quick.ps1"),
  };
  for (int i = 0; i < 8; ++i) tasks.push_back(makeTask("brief" + std::to_string(i), "brief.ps1"));
  // Read as UTF-8 on every platform, so that its stray byte shows as U+FFFD; Windows would
  // otherwise read the run's output from the OEM code page.
  tasks[5]->OutputEncoding = "utf-8";
  return tasks;
}

// Letters, digits and the four marks "-._~" pass, and every other byte becomes %XX. A space gives
// %20, and the byte C3 gives %C3: the high half 12 picks 'C', the low half 3 picks '3'.
std::string percentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes are taken as unsigned so that isalnum gets a value it accepts and c >> 4 stays
  // within 0 to 15, the range of kHex.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Joins the fields in the order given: {"a", "1 2"}, {"b", "x"} becomes a=1%202&b=x. The views are
// read only during the call, so callers may pass temporaries such as token().
std::string form(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  std::string body;
  for (const auto& [key, value] : fields) {
    if (!body.empty()) body.push_back('&');
    body.append(percentEncode(key)).append("=").append(percentEncode(value));
  }
  return body;
}

std::string token() { return kCredentials.token(); }

// RFC 3339 text back to a time point, for comparing due times.
std::optional<std::chrono::system_clock::time_point> parseRfc3339(const std::string& text) {
  // Compiled once and kept. Groups 1 to 6 are date and time, 7 the optional fraction, 8 the whole
  // zone, and 9 to 11 the sign, hours and minutes of a numeric offset, which stay unmatched when
  // the zone is Z.
  static const std::regex shape(
      R"((\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)(?:\.(\d{1,9}))?(Z|([+-])(\d\d):(\d\d)))");
  std::smatch m;
  if (!std::regex_match(text, m, shape)) return std::nullopt;
  auto number = [&](int i) { return std::stoi(m[i].str()); };
  std::chrono::year_month_day date{std::chrono::year(number(1)),
                                   std::chrono::month(static_cast<unsigned>(number(2))),
                                   std::chrono::day(static_cast<unsigned>(number(3)))};
  auto time = std::chrono::sys_days(date) + std::chrono::hours(number(4)) +
              std::chrono::minutes(number(5)) + std::chrono::seconds(number(6));
  std::string fraction = m[7].str();
  // Padding on the right turns the digits into nanoseconds: ".25" gives "250000000", a quarter of
  // a second, and a missing fraction gives nine zeros. The pattern allows at most nine digits, so
  // nothing is cut off.
  fraction.resize(9, '0');
  // The system clock may tick more coarsely than a nanosecond, so the sum has to be cast to its
  // duration before it can be stored as its time point.
  auto result = std::chrono::time_point_cast<std::chrono::system_clock::duration>(
      time + std::chrono::nanoseconds(std::stoll(fraction)));
  if (m[8] != "Z") {
    auto offset = std::chrono::hours(number(10)) + std::chrono::minutes(number(11));
    // A positive offset means local time is ahead of UTC, so it is taken away: 12:00+02:00 is
    // 10:00 UTC, and 12:00-02:00 is 14:00 UTC.
    result += m[9] == "-" ? offset : -offset;
  }
  return result;
}

// Compares the whole body, final newline included: error texts end in one, while "OK" and the
// cancel answers do not. The checks are not fatal, so a wrong answer shows all its differences at
// once.
void expectPlain(const RawResponse& response, int status, std::string_view body) {
  EXPECT_EQ(response.error, "");
  EXPECT_EQ(response.status, status);
  EXPECT_EQ(response.body, body);
  EXPECT_EQ(response.header("Content-Type"), "text/plain; charset=utf-8");
  // The nosniff header belongs to error answers only; a 200 that carries it fails as well.
  if (status == 200) {
    EXPECT_FALSE(response.header("X-Content-Type-Options"));
  } else {
    EXPECT_EQ(response.header("X-Content-Type-Options"), "nosniff");
  }
}

// A service on a loopback port over a scratch directory with the tasks above.
class ApiServer : public ::testing::Test {
 protected:
  // The order matters: scripts are on disk before the service that runs them is built, and timers
  // are armed before the server listens, so the first request already sees the finished state.
  void SetUp() override {
    testing::useStandInInterpreter();
    for (const auto& [file, text] : kScripts)
      scratch_.writeText(std::string("scripts/") + file, text);
    fixture_.emplace(testing::TestSetup{.credentials = kCredentials,
                                        .tasks = scriptTasks(),
                                        .scriptsDir = scratch_.path("scripts"),
                                        .configPath = scratch_.path("tasks.json")});
    // Plans the one task that starts enabled, which gives it a next_run without any request. The
    // tests on replacing an interval and on switching off rely on that.
    for (const TaskPtr& task : *service().loaded.config.Tasks) {
      if (task->Name == "scheduled") service().scheduler.scheduleNext(task);
    }
    // A fatal failure here makes GoogleTest skip the test body, but TearDown still runs.
    ASSERT_TRUE(server_.startOnLoopback(buildRouter(service())))
        << "server did not start listening";
  }

  void TearDown() override {
    if (!fixture_) return;
    for (const TaskPtr& task : *service().loaded.config.Tasks) {
      task->disarm();
      if (CancelHandle cancel = task->cancelHandle()) cancel();  // a run a failed test left behind
    }
    (void)server_.stop();
  }

  // Valid only after SetUp has filled the fixture.
  Service& service() { return fixture_->service; }
  fs::path configPath() const { return scratch_.directory() / "tasks.json"; }

  // Each request gets a client of its own, so tests can call this from several threads at once
  // without sharing a connection.
  RawResponse send(std::string_view raw) { return LoopbackClient(server_.port()).exchange(raw); }

  RawResponse post(std::string_view path, std::string_view body) {
    return send(rawRequest("POST", path, kAuthorization, kFormType, body));
  }

  // A POST to an action endpoint with the page token and the given fields.
  RawResponse action(
      std::string_view path, std::string_view name,
      std::initializer_list<std::pair<std::string_view, std::string_view>> more = {}) {
    // The token and the name come first, then the extra fields. Without extras no trailing '&' is
    // added.
    std::string body = form({{"csrf_token", token()}, {"name", name}});
    if (more.size() > 0) body += "&" + form(more);
    return post(path, body);
  }

  // Needs no token, only the Authorization header.
  RawResponse logs(std::string_view name) {
    return send(rawRequest("GET", "/api/logs?name=" + percentEncode(name), kAuthorization));
  }

  // A status other than 200 is recorded but does not stop the test, since ASSERT cannot be used in
  // a function that returns a value. A body that is not JSON then throws from the parser, which
  // GoogleTest reports as a failure too.
  json::object status(std::string_view name) {
    RawResponse response = logs(name);
    EXPECT_EQ(response.status, 200) << response.body;
    return json::parse(response.body).as_object();
  }

  // Polls the status document until `condition` holds or the limit passes.
  bool waitFor(std::string_view name, const std::function<bool(const json::object&)>& condition,
               std::chrono::milliseconds limit = 5s) {
    // Every poll is a full request through status(), so the name must be that of an existing task;
    // otherwise each round adds a failure.
    return waitUntil([&] { return condition(status(name)); }, limit);
  }

  // A request to /api/run stays open until its run ends, so a test starts it on another thread and
  // uses this to learn that the run is under way.
  bool waitUntilRunning(std::string_view name) {
    return waitFor(name, [](const json::object& doc) { return doc.at("running").as_bool(); });
  }

  // Just after a run has begun its cancel handle may not be in place yet, and the answer is
  // "Nothing to cancel"; asks again until the handle is there or the limit passes.
  RawResponse cancelOnceHandleIsSet(std::string_view name) {
    // The lambda overwrites this on each round, so the caller gets the answer that ended the
    // polling. After a timeout that is still "Nothing to cancel", and the caller's own check fails
    // on it.
    RawResponse cancel;
    waitUntil(
        [&] {
          cancel = action("/api/cancel", name);
          return cancel.body != "Nothing to cancel";
        },
        5s);
    return cancel;
  }

  // The task's record in the saved tasks.json.
  std::optional<json::object> savedTask(std::string_view name) const {
    // Nothing is returned both when no save has happened yet and when the saved list lacks the
    // name.
    if (!fs::exists(configPath())) return std::nullopt;
    json::value saved = json::parse(scratch_.readText("tasks.json"));
    for (const json::value& task : saved.at("tasks").as_array()) {
      if (task.at("name").as_string() == name) return task.as_object();
    }
    return std::nullopt;
  }

  // Empty when the document has no next_run and also when its text is not a valid RFC 3339 time,
  // so a test that asserts a value checks the format as well.
  static std::optional<std::chrono::system_clock::time_point> nextRunOf(const json::object& doc) {
    if (!doc.contains("next_run")) return std::nullopt;
    return parseRfc3339(std::string(doc.at("next_run").as_string()));
  }

  // Members are destroyed in reverse order: first the server, then the service its router was
  // built on, and last the directory holding their files. Reordering them would break that.
  testing::ScratchDirectory scratch_{"planomat-api"};
  std::optional<testing::TestService> fixture_;
  ServingServer server_;
};

// ---- every endpoint -----------------------------------------------------------------------

class EveryEndpoint : public ApiServer {};

// Names must match exactly: the variants are a missing field, an empty one, another case, a space
// on either side and an embedded NUL. The token, interval and enable fields are good in each
// request, which leaves the name as the only reason for a refusal.
TEST_F(EveryEndpoint, NameThatMatchesNoTaskIsNotFoundAndChangesNothing) {
  const char* const paths[] = {"/api/run", "/api/set-interval", "/api/toggle", "/api/cancel"};
  const char* const nameFields[] = {
      "", "&name=", "&name=Quick", "&name=quick%20", "&name=%20quick", "&name=qu%00ick"};
  for (const char* path : paths) {
    for (const char* nameField : nameFields) {
      std::string body = form({{"csrf_token", token()}, {"interval", "1m"}, {"enable", "1"}});
      expectPlain(post(path, body + nameField), 404, "Task not found\n");
    }
  }
  for (const char* target : {"/api/logs", "/api/logs?name=", "/api/logs?name=QUICK"}) {
    expectPlain(send(rawRequest("GET", target, kAuthorization)), 404, "Task not found\n");
  }
  EXPECT_FALSE(fs::exists(configPath())) << "a refused request saved the configuration";
  // A null history means that no run was recorded.
  EXPECT_EQ(status("quick").at("history"), nullptr);
}

// Each target already names an existing task and carries good values, so a request that got past
// the guards would leave a run, a changed flag or a saved file behind. The checks at the end look
// for these traces.
TEST_F(EveryEndpoint, GuardsStopWrongMethodsAndMissingTokensBeforeTheHandler) {
  for (const char* path : {"/api/run", "/api/set-interval", "/api/toggle", "/api/cancel"}) {
    std::string target = std::string(path) + "?name=quick&enable=1&interval=1m";
    // Even a correct token does not help a GET: the method is refused with 405.
    expectPlain(send(rawRequest("GET", target + "&csrf_token=" + token(), kAuthorization)), 405,
                "Method Not Allowed\n");
    expectPlain(post(target, ""), 403, "CSRF token invalid\n");
    expectPlain(post(target, "csrf_token=s3cr3t"), 403, "CSRF token invalid\n");
  }
  json::object doc = status("quick");
  EXPECT_EQ(doc.at("history"), nullptr);
  EXPECT_FALSE(doc.at("enabled").as_bool());
  EXPECT_FALSE(fs::exists(configPath()));
}

// ---- /api/run -------------------------------------------------------------------------------

class RunEndpoint : public ApiServer {};

// The history can be read straight after the answer, without polling, because the entry is there
// by the time the request returns.
TEST_F(RunEndpoint, AnswersOkOnceTheRunHasEnded) {
  expectPlain(action("/api/run", "quick"), 200, "OK");
  json::object doc = status("quick");
  EXPECT_FALSE(doc.at("running").as_bool());
  const json::array& history = doc.at("history").as_array();
  ASSERT_EQ(history.size(), 1u);
  EXPECT_TRUE(history[0].at("manual").as_bool());
  EXPECT_TRUE(history[0].at("success").as_bool());
  EXPECT_NE(history[0].at("output").as_string().find("fertig"), json::string::npos);
}

// The token travels in the body and the name in the URL, so the handler has to look in both
// places.
TEST_F(RunEndpoint, FindsTheNameInTheQueryStringOfAPost) {
  expectPlain(post("/api/run?name=quick", form({{"csrf_token", token()}})), 200, "OK");
  EXPECT_EQ(status("quick").at("history").as_array().size(), 1u);
}

// Covers a script that starts and exits with 3, and one whose file does not exist.
TEST_F(RunEndpoint, FailedRunAnswers500WithTheRunsError) {
  expectPlain(action("/api/run", "failing"), 500, "Run failed: exit status 3\n");

  RawResponse missing = action("/api/run", "missing");
  EXPECT_EQ(missing.status, 500);
  EXPECT_TRUE(missing.body.starts_with("Run failed: stat ")) << missing.body;
  // The system's reason in its own words, which differ between platforms.
  std::string missingScript = platform::resolveScriptPath(scratch_.path("scripts"), "nope.ps1");
  // The expected reason comes from asking the platform layer about the same path, so the test
  // holds whatever the system's wording is.
  EXPECT_EQ(missing.body,
            "Run failed: " + platform::fileExists(missingScript).error().message + "\n");
  EXPECT_EQ(missing.header("X-Content-Type-Options"), "nosniff");
  // A run that fails because the script is absent still leaves a history entry.
  EXPECT_FALSE(status("missing").at("history").as_array()[0].at("success").as_bool());
}

TEST_F(RunEndpoint, SecondRunWhileOneRunsIsRefusedWithoutAnEntry) {
  // With launch::async the request is sent at once on its own thread. A deferred call would not be
  // sent before get(), and the wait below would time out.
  auto first = std::async(std::launch::async, [this] { return action("/api/run", "slow"); });
  ASSERT_TRUE(waitUntilRunning("slow"));

  expectPlain(action("/api/run", "slow"), 500, "Run failed: Task l\xC3\xA4uft bereits\n");

  EXPECT_EQ(cancelOnceHandleIsSet("slow").body, "Cancel signal sent");
  EXPECT_EQ(first.get().status, 500);
  // One entry, from the cancelled run; the refused request added none.
  EXPECT_EQ(status("slow").at("history").as_array().size(), 1u);
}

TEST_F(RunEndpoint, ASecondRunOfAQueuingTaskAnswers202AtOnceAndRunsAfterTheFirst) {
  service().findTask("slow")->Policy.Overlap = "queue";  // before any run
  auto first = std::async(std::launch::async, [this] { return action("/api/run", "slow"); });
  ASSERT_TRUE(waitUntilRunning("slow"));

  RawResponse queued = action("/api/run", "slow");
  EXPECT_EQ(queued.status, 202);
  EXPECT_EQ(queued.body, "In Warteschlange");
  EXPECT_EQ(queued.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(status("slow").at("waiting").as_bool());

  EXPECT_EQ(cancelOnceHandleIsSet("slow").body, "Cancel signal sent");
  EXPECT_EQ(first.get().status, 500);
  // The waiting run starts on its own once the first has ended.
  ASSERT_TRUE(waitFor("slow", [](const json::object& doc) {
    return doc.at("running").as_bool() && !doc.contains("waiting");
  }));
  EXPECT_EQ(cancelOnceHandleIsSet("slow").body, "Cancel signal sent");
  ASSERT_TRUE(waitFor("slow", [](const json::object& doc) {
    return !doc.at("running").as_bool() && doc.at("history").as_array().size() == 2;
  }));
  EXPECT_TRUE(status("slow").at("history").as_array()[0].at("manual").as_bool());
}

TEST_F(RunEndpoint, ManyRunsAtOnceWhileOtherRequestsAreAnswered) {
  auto started = std::chrono::steady_clock::now();
  std::vector<std::future<RawResponse>> runs;
  for (int i = 0; i < 8; ++i) {
    // The futures are kept in the vector because the destructor of a future from std::async waits
    // for its task. Dropping each one here would make the runs follow one another.
    runs.push_back(std::async(
        std::launch::async, [this, i] { return action("/api/run", "brief" + std::to_string(i)); }));
  }
  // All eight must be in progress together, and status requests must still be answered.
  bool allRunning = waitUntil(
      [&] {
        // One pass asks for all eight tasks in turn and gives up at the first that is not running,
        // so a task that starts late only costs another round.
        for (int i = 0; i < 8; ++i) {
          if (!status("brief" + std::to_string(i)).at("running").as_bool()) return false;
        }
        return true;
      },
      5s);
  EXPECT_TRUE(allRunning);
  for (auto& run : runs) expectPlain(run.get(), 200, "OK");
  // Each script sleeps for one second, so eight runs in a row would take at least eight seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 6s);  // far below eight runs in a row
}

// ---- /api/set-interval ------------------------------------------------------------------------

class SetIntervalEndpoint : public ApiServer {};

TEST_F(SetIntervalEndpoint, TrimsWhiteSpaceAndSavesTheInterval) {
  // Besides ASCII white space, the padding uses Unicode spaces and line breaks in UTF-8. Literals
  // are split before "10m" because a hex escape takes in all hex digits that follow, so \xA0 would
  // swallow the 1 and the 0.
  const char* const padded[] = {"10m", " 10m ", "\t\r\n10m\v\f",
                                "\xC2\xA0"
                                "10m\xE3\x80\x80",
                                "\xE2\x80\xA8\xC2\x85"
                                "10m\xE2\x80\xAF\xE1\x9A\x80"};
  for (const char* interval : padded) {
    // The handler plans the run at some moment between the two clock readings, so next_run has to
    // lie between before + 10 min and after + 10 min, with one second of tolerance at each end.
    auto before = std::chrono::system_clock::now();
    expectPlain(action("/api/set-interval", "idle", {{"interval", interval}, {"enable", "1"}}), 200,
                "OK");
    auto after = std::chrono::system_clock::now();

    std::optional<json::object> saved = savedTask("idle");
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->at("interval"), "10m") << ::testing::PrintToString(interval);
    EXPECT_EQ(saved->at("enabled"), true);
    auto nextRun = nextRunOf(status("idle"));
    ASSERT_TRUE(nextRun);
    EXPECT_GE(*nextRun, before + 10min - 1s);
    EXPECT_LE(*nextRun, after + 10min + 1s);
  }
}

// Such an interval is no error to the endpoint: it answers OK and enables the task but plans
// nothing. The test uses "idle" because it was never armed; a task planned earlier could still
// show its old next_run.
TEST_F(SetIntervalEndpoint, EmptyOrInvalidIntervalIsStoredAndLeavesNoTimer) {
  struct Case {
    const char* interval;
    // False where trimming leaves nothing, as with two spaces; the saved record then has no
    // interval key.
    bool savedAsIs;
  };
  for (Case c : {Case{"", false}, Case{"  ", false}, Case{"abc", true}, Case{"-5m", true}}) {
    expectPlain(action("/api/set-interval", "idle", {{"interval", c.interval}, {"enable", "1"}}),
                200, "OK");
    json::object doc = status("idle");
    EXPECT_TRUE(doc.at("enabled").as_bool());
    EXPECT_FALSE(doc.contains("next_run")) << "interval " << c.interval;
    std::optional<json::object> saved = savedTask("idle");
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->at("enabled"), true);
    if (c.savedAsIs)
      EXPECT_EQ(saved->at("interval"), c.interval);
    else
      EXPECT_FALSE(saved->contains("interval")) << "an empty interval is not written";
  }
}

// SetUp armed this task with 5m. The old plan lies far outside the window around one hour, so
// passing shows that the timer was replaced.
TEST_F(SetIntervalEndpoint, ReplacingAnIntervalRearmsFromTheRequest) {
  auto before = std::chrono::system_clock::now();
  expectPlain(action("/api/set-interval", "scheduled", {{"interval", "1h"}, {"enable", "1"}}), 200,
              "OK");
  auto nextRun = nextRunOf(status("scheduled"));
  ASSERT_TRUE(nextRun);
  EXPECT_GE(*nextRun, before + 1h - 1s);
  EXPECT_LE(*nextRun, std::chrono::system_clock::now() + 1h + 1s);
}

// ---- /api/toggle ----------------------------------------------------------------------------

class ToggleEndpoint : public ApiServer {};

// Unlike an interval, the flag is not trimmed: %201 decodes to " 1" and switches off. So do a key
// without a value and a missing field.
TEST_F(ToggleEndpoint, OnlyTheSingleCharacterOneSwitchesOn) {
  struct Case {
    const char* enableField;  // as sent, already encoded
    bool enabled;
  };
  const Case cases[] = {{"&enable=1", true},     {"&enable=0", false},
                        {"&enable=true", false}, {"&enable=on", false},
                        {"&enable=01", false},   {"&enable=%201", false},
                        {"&enable=1%20", false}, {"&enable=", false},
                        {"&enable", false},      {"", false}};
  std::string base = form({{"csrf_token", token()}, {"name", "scheduled"}});
  for (const Case& c : cases) {
    // Start from the opposite state so that every case has to change something.
    post("/api/toggle", base + (c.enabled ? "&enable=0" : "&enable=1"));
    expectPlain(post("/api/toggle", base + c.enableField), 200, "OK");
    EXPECT_EQ(status("scheduled").at("enabled").as_bool(), c.enabled) << c.enableField;
    std::optional<json::object> saved = savedTask("scheduled");
    ASSERT_TRUE(saved);
    // The saved record may leave out "enabled" for a disabled task, so a missing key counts as
    // off; at() alone would throw.
    EXPECT_EQ(saved->contains("enabled") && saved->at("enabled").as_bool(), c.enabled)
        << c.enableField;
  }
}

// Enabling an enabled task plans it afresh from the second request. With at least 50 ms between
// the two, the due time must move by 40 ms or more.
TEST_F(ToggleEndpoint, SwitchingOnTwiceMovesTheNextRun) {
  expectPlain(action("/api/toggle", "idle", {{"enable", "1"}}), 200, "OK");
  auto first = nextRunOf(status("idle"));
  ASSERT_TRUE(first);
  std::this_thread::sleep_for(50ms);

  auto before = std::chrono::system_clock::now();
  expectPlain(action("/api/toggle", "idle", {{"enable", "1"}}), 200, "OK");
  auto second = nextRunOf(status("idle"));
  ASSERT_TRUE(second);
  EXPECT_GE(*second - *first, 40ms);
  EXPECT_GE(*second, before + 5min - 1s);
  EXPECT_LE(*second, std::chrono::system_clock::now() + 5min + 1s);
}

// Only the flag changes: the document goes on showing the time planned before, and the interval
// stays in the saved record, ready for switching on again.
TEST_F(ToggleEndpoint, SwitchingOffKeepsTheLastNextRunAndSaves) {
  json::object armed = status("scheduled");
  ASSERT_TRUE(armed.contains("next_run"));

  expectPlain(action("/api/toggle", "scheduled", {{"enable", "0"}}), 200, "OK");
  json::object off = status("scheduled");
  EXPECT_FALSE(off.at("enabled").as_bool());
  EXPECT_EQ(off.at("next_run"), armed.at("next_run"));

  std::optional<json::object> saved = savedTask("scheduled");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->at("interval"), "5m");
  EXPECT_FALSE(saved->contains("enabled") && saved->at("enabled").as_bool());
}

TEST_F(ToggleEndpoint, AFailedSaveStillAnswersOkAndKeepsTheChange) {
  fs::create_directory(configPath());  // nothing can be renamed over a directory
  expectPlain(action("/api/toggle", "idle", {{"enable", "1"}}), 200, "OK");
  expectPlain(action("/api/set-interval", "quick", {{"interval", "7m"}, {"enable", "1"}}), 200,
              "OK");
  EXPECT_TRUE(status("idle").at("enabled").as_bool());
  // "quick" began without an interval, so this next_run can only come from the request whose save
  // failed.
  EXPECT_TRUE(nextRunOf(status("quick")));
  EXPECT_TRUE(fs::is_directory(configPath()));
}

// ---- /api/cancel ----------------------------------------------------------------------------

class CancelEndpoint : public ApiServer {};

TEST_F(CancelEndpoint, IdleTaskHasNothingToCancel) {
  expectPlain(action("/api/cancel", "quick"), 200, "Nothing to cancel");
}

// Two requests end here: the cancel is answered at once with 200, and the run request it
// interrupts gets a 500 of its own.
TEST_F(CancelEndpoint, CancelDuringAManualRunEndsItsRequestWithExitStatusOne) {
  auto run = std::async(std::launch::async, [this] { return action("/api/run", "slow"); });
  ASSERT_TRUE(waitUntilRunning("slow"));

  expectPlain(cancelOnceHandleIsSet("slow"), 200, "Cancel signal sent");

  // Left alone the script would sleep for 20 s, so an answer within 10 s shows that the cancel
  // ended it.
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready) << "the cancelled run did not end";
  expectPlain(run.get(), 500, "Run failed: exit status 1\n");
  json::object doc = status("slow");
  EXPECT_FALSE(doc.at("running").as_bool());
  EXPECT_FALSE(doc.at("history").as_array()[0].at("success").as_bool());
}

// ---- /api/logs ------------------------------------------------------------------------------

class LogsEndpoint : public ApiServer {};

// Comparing the raw text fixes what a parsed document would hide: the order of the keys, the null
// in place of an empty list and the closing newline.
TEST_F(LogsEndpoint, TaskNeverPlannedNorRunHasNoNextRunAndNullHistory) {
  RawResponse response = logs("idle");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body,
            "{\"name\":\"idle\",\"enabled\":false,\"running\":false,\"history\":null}\n");
  EXPECT_EQ(response.header("Content-Type"), "application/json");
  EXPECT_FALSE(response.header("X-Content-Type-Options"));
}

// Uses "scheduled" because it has a next_run, so all five keys appear.
TEST_F(LogsEndpoint, DocumentKeysAndEntryFormAfterARun) {
  expectPlain(action("/api/run", "scheduled"), 200, "OK");
  RawResponse response = logs("scheduled");
  json::object doc = json::parse(response.body).as_object();
  std::vector<std::string> keys;
  // Boost.JSON keeps an object's keys in the order they were parsed, so this is their order in the
  // text.
  for (const auto& field : doc) keys.emplace_back(field.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "enabled", "running", "next_run", "history"}));
  EXPECT_TRUE(response.body.ends_with("}]}\n"));
  // The newline is left out of the set because the document ends in one. The search works only
  // because neither the name nor the output of this task contains a space.
  EXPECT_EQ(response.body.find_first_of(" \t\r"), std::string::npos) << "not compact";

  const json::object& entry = doc.at("history").as_array().at(0).as_object();
  std::vector<std::string> entryKeys;
  for (const auto& field : entry) entryKeys.emplace_back(field.key());
  EXPECT_EQ(entryKeys,
            (std::vector<std::string>{"time", "manual", "success", "duration", "output"}));
  EXPECT_TRUE(parseRfc3339(std::string(entry.at("time").as_string())));
  EXPECT_TRUE(entry.at("duration").is_int64());
  EXPECT_GT(entry.at("duration").as_int64(), 0);
}

// The same name in the body alone gives 404. A POST without a token or a body is answered, so this
// endpoint asks for no token.
TEST_F(LogsEndpoint, NameComesFromTheQueryStringOnly) {
  std::string bodyOnly = form({{"csrf_token", token()}, {"name", "quick"}});
  expectPlain(post("/api/logs", bodyOnly), 404, "Task not found\n");

  RawResponse noToken = send(rawRequest("POST", "/api/logs?name=quick", kAuthorization));
  EXPECT_EQ(noToken.status, 200);
  EXPECT_EQ(noToken.header("Content-Type"), "application/json");
  EXPECT_TRUE(noToken.body.starts_with("{\"name\":\"quick\","));

  // A body field of the same name does not win over the query string here.
  RawResponse both = post("/api/logs?name=quick", form({{"name", "slow"}}));
  EXPECT_TRUE(both.body.starts_with("{\"name\":\"quick\",")) << both.body;
}

TEST_F(LogsEndpoint, NeverReadsTheBody) {
  // The handler is called directly, without server or router, because only the fake request counts
  // how often its body is read.
  testing::FakeRequest request("POST", "/api/logs?name=quick", "name=slow");
  testing::RecordingResponse response;
  handleLogs(service(), response, request);
  EXPECT_EQ(request.bodyReads, 0);
  EXPECT_TRUE(response.body.starts_with("{\"name\":\"quick\","));
}

TEST_F(LogsEndpoint, RunningIsTrueDuringARun) {
  auto run = std::async(std::launch::async, [this] { return action("/api/run", "slow"); });
  // Not fatal on purpose: the cancel and the get() below still have to happen if this check fails.
  EXPECT_TRUE(waitUntilRunning("slow"));
  EXPECT_EQ(cancelOnceHandleIsSet("slow").body, "Cancel signal sent");
  run.get();
  EXPECT_FALSE(status("slow").at("running").as_bool());
}

TEST_F(LogsEndpoint, OutputIsEscapedForMarkupAndInvalidUtf8) {
  action("/api/run", "markup");
  action("/api/run", "umlaut");
  EXPECT_NE(logs("markup").body.find("\"output\":\"\\u003cb\\u003e\\u0026\\u003c/b\\u003e"),
            std::string::npos);
  EXPECT_NE(logs("umlaut").body.find("\"output\":\"K\\ufffdse"), std::string::npos);
  EXPECT_NE(logs(kOddName).body.find("{\"name\":\"Backup \\u0026 \\u003cSync\\u003e \xC3\xA4\""),
            std::string::npos);
}

// ---- a real client --------------------------------------------------------------------------

class CurlClient : public ApiServer {
 protected:
  // Runs curl with `arguments` (already quoted for the shell) and returns what it printed.
  std::string curl(const std::string& arguments) {
    // Standard error goes into the same file, so a message from curl appears in the compared text.
    // Without -f curl exits with 0 on an HTTP error too, which lets a test compare the body of a
    // 404.
    std::string command = "curl -s -S -u " + kCredentials.username + ":" + kCredentials.password +
                          " " + arguments + " >'" + scratch_.path("curl.out") + "' 2>&1";
    if (std::system(command.c_str()) != 0) ADD_FAILURE() << "failed: " << command;
    return scratch_.readText("curl.out");
  }

  // The single quotes keep the shell from acting on characters such as '?' and '&'.
  std::string url(std::string_view path) const {
    return "'http://127.0.0.1:" + std::to_string(server_.port()) + std::string(path) + "'";
  }
};

TEST_F(CurlClient, EncodedFormsMultipartAndTheQueryString) {
  if (std::system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
  // Quoted for the shell, which would otherwise take '&', '<' and '>' as its own operators. With
  // --data-urlencode, curl encodes only the part after the first '='.
  std::string name = "'name=" + std::string(kOddName) + "'";
  std::string csrf = "'csrf_token=" + token() + "'";

  EXPECT_EQ(curl("--data-urlencode " + name + " --data-urlencode " + csrf + " " + url("/api/run")),
            "OK");
  // -F sends multipart/form-data. The quoted spaces around 2h reach the server, and the saved
  // interval at the end shows that they were trimmed.
  EXPECT_EQ(curl("-F " + name + " -F " + csrf + " -F enable=1 -F interval=' 2h ' " +
                 url("/api/set-interval")),
            "OK");
  EXPECT_EQ(curl("-F " + name + " -F " + csrf + " " + url("/api/cancel")), "Nothing to cancel");
  EXPECT_EQ(curl("-F " + csrf + " " + url("/api/toggle")), "Task not found\n");

  // -G makes curl send the encoded data as the query string of a GET.
  std::string document = curl("-G --data-urlencode " + name + " " + url("/api/logs"));
  json::object doc = json::parse(document).as_object();
  EXPECT_EQ(std::string_view(doc.at("name").as_string()), kOddName);
  EXPECT_TRUE(doc.at("enabled").as_bool());
  // One entry, from the urlencoded run; neither the interval nor the cancel request started
  // another.
  EXPECT_EQ(doc.at("history").as_array().size(), 1u);
  std::optional<json::object> saved = savedTask(kOddName);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->at("interval"), "2h");
}

}  // namespace
}  // namespace planomat
