// /api/output and /metrics over real loopback sockets: the real server, router, guards, script
// runner and stand-in interpreter.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "core/script_output.hpp"
#include "core/task_lock_probe.hpp"
#include "support/fake_http.hpp"
#include "support/gunzip.hpp"
#include "support/loopback_client.hpp"
#include "support/prometheus_parser.hpp"
#include "support/scoped_environment.hpp"
#include "support/scratch_directory.hpp"
#include "support/serving_server.hpp"
#include "support/test_service.hpp"
#include "support/wait.hpp"
#include "web/live_output.hpp"
#include "web/metrics_document.hpp"
#include "web/router.hpp"

namespace planomat {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using testing::LoopbackClient;
using testing::PrometheusDocument;
using testing::PrometheusLabels;
using testing::rawRequest;
using testing::RawResponse;
using testing::waitUntil;

// The Authorization header and the csrf_token field both derive from this value, and the fixture
// hands the same value to the service, so the two sides agree.
const testing::TestCredentials kCredentials{.password = "geheim",
                                            .csrfKey = "watch-routes-secret-0123"};
// Initialization within one file runs from top to bottom, so this has to stay below kCredentials.
const std::string kAuthorization = kCredentials.authorization();
constexpr std::string_view kFormType = "application/x-www-form-urlencoded";
constexpr std::string_view kMetricsType = "text/plain; version=0.0.4; charset=utf-8";

// The sleeps of 20 seconds keep a run alive long enough to be watched; each such run is ended by a
// cancel or by the time limit. The umlaut script holds the single byte E4, which is not valid
// UTF-8 in front of an s.
const std::pair<const char*, const char*> kScripts[] = {
    {"talk.ps1",
     "Write-Output 'erste Zeile'\nStart-Sleep -Milliseconds 20000\nWrite-Output 'nie'\n"},
    {"umlaut.ps1", "Write-Output 'K\xE4se'\nStart-Sleep -Milliseconds 20000\n"},
    {"quick.ps1", "Write-Output 'fertig'\n"},
    {"failing.ps1", "exit 3\n"},
    {"slow.ps1", "Start-Sleep -Milliseconds 20000\n"},
};

// Read as UTF-8 on every platform, so that its stray byte shows as U+FFFD; Windows would
// otherwise read the run's output from the OEM code page.
TaskPtr utf8Task(std::string name, std::string path) {
  TaskPtr task = testing::makeTask(std::move(name), std::move(path));
  task->OutputEncoding = "utf-8";
  return task;
}

std::vector<TaskPtr> watchedTasks() {
  using testing::makeTask;
  return {makeTask("talk", "talk.ps1"),    utf8Task("umlaut", "umlaut.ps1"),
          makeTask("quick", "quick.ps1"),  makeTask("failing", "failing.ps1"),
          makeTask("missing", "nope.ps1"), makeTask("limited", "slow.ps1", "", false, "300ms"),
          makeTask("slow", "slow.ps1"),    makeTask("idle", "quick.ps1")};
}

// Every test gets its own scripts, service and server. SetUp writes the scripts before it builds
// the service that points at them, and starts the server last.
class WatchRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::useStandInInterpreter();
    for (const auto& [file, text] : kScripts) {
      scratch_.writeText(std::string("scripts/") + file, text);
    }
    fixture_.emplace(testing::TestSetup{.credentials = kCredentials,
                                        .tasks = watchedTasks(),
                                        .scriptsDir = scratch_.path("scripts"),
                                        .configPath = scratch_.path("tasks.json")});
    ASSERT_TRUE(server_.startOnLoopback(buildRouter(service())));
  }

  void TearDown() override {
    // GoogleTest calls TearDown even after a fatal failure in SetUp, and then there may be no
    // service yet.
    if (!fixture_) return;
    for (const TaskPtr& task : *service().loaded.config.Tasks) {
      if (CancelHandle cancel = task->cancelHandle()) cancel();  // a run a failed test left
    }
    // The cancelling above has to come first, or this would wait for scripts that sleep 20
    // seconds. The server stops last, because the pending answers still come through it.
    for (auto& run : runs_) run.wait();
    (void)server_.stop();
  }

  Service& service() { return fixture_->service; }
  TaskPtr task(std::string_view name) { return service().findTask(name); }

  // Each exchange has a client of its own, so a run waiting in another thread does not block
  // further requests.
  RawResponse send(std::string_view raw) { return LoopbackClient(server_.port()).exchange(raw); }
  RawResponse get(std::string_view target) {
    return send(rawRequest("GET", target, kAuthorization));
  }
  RawResponse output(std::string_view name) { return get("/api/output?name=" + std::string(name)); }

  // The name goes into the body as it is, so this suits only names that need no form encoding.
  RawResponse action(std::string_view path, std::string_view name) {
    std::string body = "csrf_token=" + kCredentials.token() + "&name=" + std::string(name);
    return send(rawRequest("POST", path, kAuthorization, kFormType, body));
  }

  // Starts a manual run through the API; its answer comes when the run has ended.
  std::shared_future<RawResponse> startRun(std::string name) {
    // The POST blocks until the run ends and therefore needs its own thread. The lambda copies the
    // name, since the thread outlives this call.
    auto run =
        std::async(std::launch::async, [this, name] { return action("/api/run", name); }).share();
    // The last future of a std::async call blocks in its destructor. Without this copy, a test
    // that ignores the returned future would stand still until the run is over.
    runs_.push_back(run);
    return run;
  }

  // Waits until the running task's output so far holds `text`.
  RawResponse outputOnceItHolds(std::string_view name, std::string_view text) {
    RawResponse shown;
    waitUntil(
        [&] {
          shown = output(name);
          return shown.status == 200 && shown.body.find(text) != std::string::npos;
        },
        10s);
    // After 10 seconds without a match this is simply the last answer received, so the caller has
    // to check its status or body.
    return shown;
  }

  // The cancel handle is published a moment after the run begins; asks until it is there.
  void cancel(std::string_view name) {
    // A failed ASSERT leaves only this helper, and the test goes on with its next line. Success
    // means that the signal was sent, not that the run is over; for that, a test waits on the
    // future from startRun.
    ASSERT_TRUE(
        waitUntil([&] { return action("/api/cancel", name).body == "Cancel signal sent"; }, 5s));
  }

  // json::parse throws when the body is not JSON, which GoogleTest reports as a failure of the
  // test.
  json::object status(std::string_view name) {
    return json::parse(get("/api/logs?name=" + std::string(name)).body).as_object();
  }

  // Uses EXPECT because ASSERT cannot appear in a function that returns a value. After a parse
  // error the caller gets an empty document, so its own lookups fail instead of reading a result
  // that is not there.
  PrometheusDocument scrape() {
    RawResponse response = get("/metrics");
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.header("Content-Type"), kMetricsType);
    auto parsed = testing::parsePrometheusText(response.body);
    // The streamed part is evaluated only on failure, so error() is not asked of a successful
    // result.
    EXPECT_TRUE(parsed) << parsed.error() << "\n" << response.body;
    return parsed ? *parsed : PrometheusDocument{};
  }

  // Members are destroyed from the bottom up: the futures, the server, the service and finally the
  // directory with the scripts.
  testing::ScratchDirectory scratch_{"planomat-watch"};
  std::optional<testing::TestService> fixture_;
  testing::ServingServer server_;
  std::vector<std::shared_future<RawResponse>> runs_;
};

void expectNotFound(const RawResponse& response) {
  EXPECT_EQ(response.status, 404);
  EXPECT_EQ(response.body, "Task not found\n");
  EXPECT_EQ(response.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(response.header("X-Content-Type-Options"), "nosniff");
}

// ---- the live text ------------------------------------------------------------------------

struct LiveTextCase {
  // The bytes received from the script so far, which may end in the middle of a character.
  std::string output;
  // The valid UTF-8 expected from them; EF BF BD is the replacement character U+FFFD.
  std::string text;
};

// A sequence cut off at the end may still be completed by the next read; any other byte outside
// UTF-8 is replaced at once.
const LiveTextCase kLiveTextCases[] = {
    {"", ""},
    {"erste Zeile\n", "erste Zeile\n"},
    {"K\xE4se\n", "K\xEF\xBF\xBDse\n"},
    {"ab\xC3", "ab"},                              // the lead of a two-byte sequence
    {"ab\xE2\x82", "ab"},                          // two bytes of three
    {"ab\xF0\x9F\x98", "ab"},                      // three bytes of four
    {"ab\xE2\x82\xAC", "ab\xE2\x82\xAC"},          // complete
    {"ab\xE0\x80", "ab\xEF\xBF\xBD\xEF\xBF\xBD"},  // an overlong start can never complete
    {"ab\xED\xA0", "ab\xEF\xBF\xBD\xEF\xBF\xBD"},  // nor can a surrogate
    {"ab\xF5", "ab\xEF\xBF\xBD"},                  // nor a byte no sequence begins with
    {"ab\x80", "ab\xEF\xBF\xBD"},                  // a stray continuation byte
    {"\xC3\xA4\xC3", "\xC3\xA4"},
};

// After E2 82 the byte AC could still follow, so both are held back. After E0 the next byte must
// be at least A0, so E0 80 is beyond repair and gives two replacement characters, one for each
// byte.
TEST(LiveOutputText, RepairsUtf8AndHoldsBackAnUnfinishedLastSequence) {
  for (const LiveTextCase& c : kLiveTextCases) {
    EXPECT_EQ(liveOutputText(c.output), c.text) << ::testing::PrintToString(c.output);
  }
}

TEST(LiveOutputText, KeepsAtMostWhatARunKeeps) {
  EXPECT_EQ(liveOutputText(std::string(kOutputLimit + 10, 'x')).size(), kOutputLimit);
  // A sequence cut by the limit is dropped with it.
  std::string cut = std::string(kOutputLimit - 1, 'x') + "\xC3\xA4";
  // C3 is the last byte within the limit and A4 the first one beyond it. The lone C3 then counts
  // as an unfinished sequence, which leaves one byte less than the limit.
  EXPECT_EQ(liveOutputText(cut), std::string(kOutputLimit - 1, 'x'));
}

// ---- /api/output ----------------------------------------------------------------------------

TEST_F(WatchRoutes, OutputOfAnIdleTaskIs204WithoutABodyWhateverTheMethod) {
  // POST and DELETE carry no csrf_token here, so this path must answer them without asking for
  // one.
  for (const char* method : {"GET", "POST", "DELETE", "HEAD"}) {
    RawResponse response = send(rawRequest(method, "/api/output?name=idle", kAuthorization));
    EXPECT_EQ(response.error, "") << method;
    EXPECT_EQ(response.status, 204) << method;
    EXPECT_EQ(response.body, "") << method;
    EXPECT_FALSE(response.header("X-Run-Started")) << method;
    EXPECT_FALSE(response.header("Content-Length")) << method << ": a 204 carries none";
  }
}

TEST_F(WatchRoutes, OutputOfAnUnknownTaskIsNotFound) {
  // Names must match exactly: IDLE differs in case, and %20 adds a blank that must not be trimmed
  // away. With nam as the key, there is no name at all.
  for (const char* target : {"/api/output", "/api/output?name=", "/api/output?name=IDLE",
                             "/api/output?name=idle%20", "/api/output?nam=idle"}) {
    expectNotFound(get(target));
  }
  // The name comes from the query string only, as for /api/logs.
  expectNotFound(send(rawRequest("POST", "/api/output", kAuthorization, kFormType, "name=idle")));
}

TEST_F(WatchRoutes, BothPathsNeedTheLogin) {
  for (const char* target : {"/api/output?name=idle", "/metrics"}) {
    RawResponse response = send(rawRequest("GET", target, ""));
    EXPECT_EQ(response.status, 401) << target;
    EXPECT_EQ(response.header("WWW-Authenticate"), "Basic realm=\"Restricted\"");
    RawResponse wrong = send(rawRequest("GET", target, testing::basic("admin:falsch")));
    EXPECT_EQ(wrong.status, 401) << target;
  }
}

TEST_F(WatchRoutes, OutputShowsWhatArrivedWhileTheScriptStillSleeps) {
  auto run = startRun("talk");
  RawResponse shown = outputOnceItHolds("talk", "erste Zeile");
  ASSERT_EQ(shown.status, 200) << shown.error;
  EXPECT_EQ(shown.body, "erste Zeile\n");
  EXPECT_EQ(shown.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_FALSE(shown.header("X-Content-Type-Options"));
  // A missing header becomes an empty text, which the pattern below refuses. The pattern wants
  // date and time, an optional fraction of one to nine digits, and Z or a numeric offset.
  std::string started = shown.header("X-Run-Started").value_or("");
  EXPECT_TRUE(std::regex_match(
      started, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d))")))
      << started;
  json::object during = status("talk");
  EXPECT_TRUE(during.at("running").as_bool());
  EXPECT_EQ(during.at("history"), nullptr) << "the output came from the run, not the history";

  cancel("talk");
  // The waiting POST gets its answer now, and 500 because a cancelled run is no success. Once
  // get() returns the run is over, so the 204 below needs no polling.
  EXPECT_EQ(run.get().status, 500);
  EXPECT_EQ(output("talk").status, 204);
  json::object ended = status("talk");
  EXPECT_EQ(ended.at("history").as_array()[0].at("time").as_string(), started)
      << "X-Run-Started is the start that the history entry records";
}

TEST_F(WatchRoutes, OutputRepairsBytesThatAreNotUtf8) {
  startRun("umlaut");
  RawResponse shown = outputOnceItHolds("umlaut", "K");
  EXPECT_EQ(shown.body, "K\xEF\xBF\xBDse\n");
  cancel("umlaut");
}

TEST_F(WatchRoutes, OutputIsWrittenWithoutTheTaskLockHeld) {
  startRun("talk");
  ASSERT_EQ(outputOnceItHolds("talk", "erste").status, 200);
  TaskPtr talk = task("talk");
  testing::FakeRequest request("GET", "/api/output?name=talk");
  testing::RecordingResponse response;
  bool lockFree = false;
  response.onWrite = [&](std::string_view) {
    if (TaskLockProbe::isFree(*talk)) lockFree = true;
  };
  handleOutput(service(), response, request);
  EXPECT_EQ(response.body, "erste Zeile\n");
  EXPECT_TRUE(lockFree) << "the task's lock was held while the answer was written";
  cancel("talk");
}

// ---- /metrics ---------------------------------------------------------------------------------

TEST_F(WatchRoutes, MetricsAnswerAnyMethodInTheTextFormat) {
  for (const char* method : {"GET", "POST", "DELETE"}) {
    RawResponse response = send(rawRequest(method, "/metrics", kAuthorization));
    EXPECT_EQ(response.status, 200) << method;
    EXPECT_EQ(response.header("Content-Type"), kMetricsType) << method;
    auto parsed = testing::parsePrometheusText(response.body);
    ASSERT_TRUE(parsed) << parsed.error();
    // Two triggers times four outcomes make 8 series for each task, present before any run has
    // happened: 64 samples for the 8 tasks.
    EXPECT_EQ(parsed->samples("planomat_runs_total").size(), 8u * watchedTasks().size());
  }
}

PrometheusLabels runLabels(const char* task, const char* trigger, const char* outcome) {
  return {{"task", task}, {"trigger", trigger}, {"outcome", outcome}};
}

// The first four runs go one after the other, as each POST answers only when its run has ended.
// The slow run needs a thread of its own, so that the running gauge can be read as 1 in the
// meantime and the run can then be cancelled.
TEST_F(WatchRoutes, MetricsCountASuccessAFailureATimeLimitAndACancel) {
  EXPECT_EQ(action("/api/run", "quick").status, 200);
  EXPECT_EQ(action("/api/run", "failing").status, 500);
  EXPECT_EQ(action("/api/run", "missing").status, 500);
  EXPECT_EQ(action("/api/run", "limited").status, 500);
  auto cancelled = startRun("slow");
  // The POST travels on another thread and may not have arrived yet, so the scrape waits until the
  // task reports that it runs.
  ASSERT_TRUE(waitUntil([&] { return status("slow").at("running").as_bool(); }, 5s));
  EXPECT_EQ(scrape().value("planomat_task_running", {{"task", "slow"}}), 1);
  cancel("slow");
  EXPECT_EQ(cancelled.get().status, 500);
  // Runs started through the API count as manual, so the scheduled one goes straight to the
  // runner.
  ASSERT_TRUE(service().runner->run(*task("quick"), Trigger::scheduled));

  PrometheusDocument metrics = scrape();
  struct Expected {
    const char* task;
    const char* trigger;
    const char* outcome;
  };
  const Expected counted[] = {
      {"quick", "manual", "success"},   {"quick", "scheduled", "success"},
      {"failing", "manual", "failure"}, {"missing", "manual", "failure"},
      {"limited", "manual", "timeout"}, {"slow", "manual", "cancelled"},
  };
  double total = 0;
  // The sum takes in all 64 series. A run that was also counted under a wrong label would push it
  // above six, even if each expected series reads 1.
  for (const auto& sample : metrics.samples("planomat_runs_total")) total += sample.value;
  EXPECT_EQ(total, std::size(counted)) << "no run counted twice or under another label";
  for (const Expected& run : counted) {
    EXPECT_EQ(metrics.value("planomat_runs_total", runLabels(run.task, run.trigger, run.outcome)),
              1)
        << run.task << " " << run.trigger << " " << run.outcome;
    // The duration series carry no outcome label. The two runs of quick still stay apart, because
    // their triggers differ.
    EXPECT_EQ(metrics.value("planomat_run_duration_seconds_count",
                            {{"task", run.task}, {"trigger", run.trigger}}),
              1)
        << run.task;
  }
  auto limited = metrics.value("planomat_run_duration_seconds_sum",
                               {{"task", "limited"}, {"trigger", "manual"}});
  ASSERT_TRUE(limited);
  EXPECT_GE(*limited, 0.3) << "the time limit ends the run after 300 ms";
  EXPECT_EQ(metrics.value("planomat_task_running", {{"task", "slow"}}), 0);
  EXPECT_TRUE(metrics.value("planomat_task_last_success_timestamp_seconds", {{"task", "quick"}}));
  // The cancelled run leaves a last-run time but no last success, and that sample has to be
  // absent, not 0.
  EXPECT_FALSE(metrics.value("planomat_task_last_success_timestamp_seconds", {{"task", "slow"}}));
  EXPECT_TRUE(metrics.value("planomat_task_last_run_timestamp_seconds", {{"task", "slow"}}));
}

// Prometheus asks for gzip: the scrape comes compressed, parses once undone, and carries every
// task's duration histogram from zero, so that a task's first run shows as an increase.
TEST_F(WatchRoutes, ScrapeTakingGzipComesCompressedWithEveryHistogramFromZero) {
  ASSERT_TRUE(service().runner->run(*task("quick"), Trigger::scheduled));
  std::string request = rawRequest("GET", "/metrics", kAuthorization);
  request.insert(request.size() - 2, "Accept-Encoding: gzip\r\n");
  RawResponse response = send(request);
  ASSERT_EQ(response.status, 200);
  EXPECT_EQ(response.header("Content-Type"), kMetricsType);
  EXPECT_EQ(response.header("Content-Encoding"), "gzip");
  EXPECT_EQ(response.header("Vary"), "Accept-Encoding");
  auto text = testing::gunzip(response.body);
  ASSERT_TRUE(text) << "not one whole gzip stream";
  auto metrics = testing::parsePrometheusText(*text);
  ASSERT_TRUE(metrics) << metrics.error();
  for (const TaskPtr& each : watchedTasks()) {
    for (const char* trigger : {"manual", "scheduled"}) {
      PrometheusLabels labels{{"task", each->Name}, {"trigger", trigger}};
      bool ran = each->Name == "quick" && std::string_view(trigger) == "scheduled";
      EXPECT_EQ(metrics->value("planomat_run_duration_seconds_count", labels), ran ? 1 : 0)
          << each->Name << " " << trigger;
      labels["le"] = "+Inf";
      EXPECT_EQ(metrics->value("planomat_run_duration_seconds_bucket", labels), ran ? 1 : 0)
          << each->Name << " " << trigger;
    }
  }
}

// The live output is never held back by a compressor, whatever the client takes.
TEST_F(WatchRoutes, LiveOutputGoesPlainToAClientTakingGzip) {
  auto run = startRun("talk");
  ASSERT_EQ(outputOnceItHolds("talk", "erste Zeile").status, 200);
  std::string request = rawRequest("GET", "/api/output?name=talk", kAuthorization);
  request.insert(request.size() - 2, "Accept-Encoding: gzip\r\n");
  RawResponse response = send(request);
  EXPECT_EQ(response.status, 200);
  EXPECT_FALSE(response.header("Content-Encoding"));
  EXPECT_EQ(response.body, "erste Zeile\n");
  cancel("talk");
}

}  // namespace
}  // namespace planomat
