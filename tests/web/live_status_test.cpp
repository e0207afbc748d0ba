// The page's live state: the short task documents, the watch that the streams share, and the
// start, status and event handlers over a service on the manual clock.

#include "web/live_status.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_http.hpp"
#include "support/manual_env.hpp"
#include "support/test_service.hpp"
#include "web/live_api.hpp"
#include "web/router.hpp"
#include "web/status_watch.hpp"

namespace planomat {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

const auto kStart = std::chrono::system_clock::time_point{} + 1'772'442'000s;  // 09:00 UTC

RunEntry entry(std::chrono::system_clock::time_point wall, RunOutcome outcome, Duration duration,
               Trigger trigger = Trigger::scheduled) {
  return makeRunEntry(TimePoint{wall, {}}, trigger, outcome, duration, "output is left out");
}

History historyOf(std::vector<RunEntry> entries) {
  return std::make_shared<const std::vector<RunEntry>>(std::move(entries));
}

json::object parsed(const std::string& text) { return json::parse(text).as_object(); }

// A time as every document writes it, in the zone the tests run in.
std::string at(std::chrono::system_clock::time_point wall) { return "\"" + rfc3339(wall) + "\""; }

TEST(LiveStatus, AnIdleTaskHasNoTimesAndNoRuns) {
  EXPECT_EQ(taskStateJson(TaskStatus{"idle", false, false, {}, nullptr}, kStripRuns),
            "{\"name\":\"idle\",\"enabled\":false,\"running\":false,\"waiting\":false,"
            "\"runs\":[]}");
}

TEST(LiveStatus, ARunningTaskShowsSinceWhenAndItsNextRun) {
  TaskStatus status{"Sicherung <Nacht>", true, true, TimePoint{kStart + 1h, {}}, nullptr};
  status.runStarted = TimePoint{kStart + 250ms, {}};
  EXPECT_EQ(taskStateJson(status, kStripRuns),
            "{\"name\":\"Sicherung \\u003cNacht\\u003e\",\"enabled\":true,\"running\":true,"
            "\"waiting\":false,\"running_since\":" +
                at(kStart + 250ms) + ",\"next_run\":" + at(kStart + 1h) + ",\"runs\":[]}");
  // A start left over from a run that has ended is not shown.
  status.running = false;
  EXPECT_FALSE(parsed(taskStateJson(status, kStripRuns)).contains("running_since"));
}

TEST(LiveStatus, EachRunCarriesItsRecordedOutcome) {
  struct Case {
    RunOutcome outcome;
    const char* name;
  };
  const Case cases[] = {{RunOutcome::success, "success"},
                        {RunOutcome::error, "error"},
                        {RunOutcome::timeout, "timeout"},
                        {RunOutcome::cancelled, "cancelled"},
                        {RunOutcome::missing, "missing"}};
  for (const Case& c : cases) {
    auto history = historyOf({entry(kStart, c.outcome, 1500ms, Trigger::manual)});
    EXPECT_EQ(taskStateJson(TaskStatus{"t", false, false, {}, history}, kStripRuns),
              std::string("{\"name\":\"t\",\"enabled\":false,\"running\":false,\"waiting\":false,"
                          "\"runs\":[{\"time\":") +
                  at(kStart) + ",\"duration\":1500000000,\"outcome\":\"" + c.name +
                  "\",\"manual\":true}]}")
        << c.name;
  }
}

TEST(LiveStatus, GivesTheNewestRunsUpToTheLimitNewestFirst) {
  std::vector<RunEntry> entries;
  for (int i = 0; i < 35; ++i) entries.push_back(entry(kStart - i * 1min, RunOutcome::error, 1s));
  TaskStatus status{"t", false, false, {}, historyOf(std::move(entries))};
  for (std::size_t limit : {std::size_t{0}, std::size_t{1}, kStripRuns, kAllRuns}) {
    json::array runs = parsed(taskStateJson(status, limit)).at("runs").as_array();
    ASSERT_EQ(runs.size(), std::min<std::size_t>(limit, 35)) << limit;
    if (!runs.empty()) {
      EXPECT_EQ(runs[0].at("time").as_string(), rfc3339(kStart));
    }
  }
}

TEST(LiveStatus, PutsTheZoneBesideTheTasks) {
  EXPECT_EQ(statusJson("{}", {"{\"a\":1}", "{\"b\":2}"}),
            "{\"zone\":{},\"tasks\":[{\"a\":1},{\"b\":2}]}");
}

// ---- the watch ----------------------------------------------------------------------------

class Watch : public ::testing::Test {
 protected:
  std::shared_ptr<StatusWatch> makeWatch() {
    return std::make_shared<StatusWatch>(
        env, [this] { return tasks; }, 500ms, 2);
  }
  static std::string nameIn(const std::shared_ptr<const std::string>& text) {
    return std::string(parsed(*text).at("name").as_string());
  }

  testing::ManualEnv env;
  std::vector<TaskPtr> tasks = {testing::makeTask("a", "a.ps1"), testing::makeTask("b", "b.ps1")};
};

TEST_F(Watch, RendersEachTaskOnceAndBumpsTheVersionOnlyForAChange) {
  auto watch = makeWatch();
  StatusWatch::View first = watch->current();
  ASSERT_EQ(first.tasks.size(), 2u);
  EXPECT_EQ(nameIn(first.tasks[1]), "b");
  EXPECT_EQ(first.reset, first.version);

  watch->check();
  StatusWatch::View same = watch->current();
  EXPECT_EQ(same.version, first.version);
  EXPECT_EQ(same.tasks[0], first.tasks[0]) << "an unchanged task is not rendered again";

  struct Change {
    const char* what;
    std::function<void()> make;
  };
  const Change changes[] = {
      {"switched on", [&] { tasks[1]->setEnabled(true); }},
      {"new entry", [&] { tasks[1]->appendLog(entry(kStart, RunOutcome::timeout, 1s)); }},
      {"another entry", [&] { tasks[1]->appendLog(entry(kStart, RunOutcome::timeout, 1s)); }},
  };
  for (const Change& change : changes) {
    StatusWatch::View before = watch->current();
    change.make();
    watch->check();
    StatusWatch::View after = watch->current();
    EXPECT_EQ(after.version, before.version + 1) << change.what;
    EXPECT_EQ(after.changed[1], after.version) << change.what;
    EXPECT_EQ(after.changed[0], before.changed[0]) << change.what;
    EXPECT_EQ(after.tasks[0], before.tasks[0]) << change.what;
    EXPECT_LT(after.reset, after.version) << change.what;
  }
  EXPECT_EQ(parsed(*watch->current().tasks[1]).at("runs").as_array().size(), 2u);
}

TEST_F(Watch, AChangedTaskListStartsAfresh) {
  auto watch = makeWatch();
  std::uint64_t before = watch->current().version;
  tasks.push_back(testing::makeTask("c", "c.ps1"));
  watch->check();
  StatusWatch::View after = watch->current();
  EXPECT_EQ(after.reset, after.version);
  EXPECT_GT(after.version, before);
  ASSERT_EQ(after.tasks.size(), 3u);
  EXPECT_EQ(nameIn(after.tasks[2]), "c");
}

TEST_F(Watch, LooksOnlyWhileAStreamIsSubscribed) {
  auto watch = makeWatch();
  watch->current();
  EXPECT_EQ(env.pendingTimers(), 0u);
  std::uint64_t version = 0;
  {
    auto subscription = watch->subscribe();
    auto second = watch->subscribe();
    ASSERT_TRUE(subscription && second);
    EXPECT_FALSE(watch->subscribe()) << "beyond its limit";
    EXPECT_EQ(env.pendingTimers(), 1u) << "one chain of looks for all streams";
    version = watch->current().version;
    tasks[0]->setEnabled(true);
    env.advance(499ms);
    EXPECT_EQ(watch->current().version, version);
    env.advance(1ms);
    EXPECT_EQ(watch->current().version, version + 1);
    EXPECT_EQ(env.pendingTimers(), 1u);
  }
  env.advance(500ms);  // the last look, which sees no stream any more
  EXPECT_EQ(env.pendingTimers(), 0u);
  tasks[0]->setEnabled(false);
  env.advance(5s);
  EXPECT_EQ(watch->current().version, version + 1);
  EXPECT_TRUE(watch->subscribe()) << "the places of ended streams are free again";
}

TEST_F(Watch, AWaitEndsWithAChangeOrTheCloseAndOtherwiseAtItsLimit) {
  auto watch = makeWatch();
  std::uint64_t version = watch->current().version;
  EXPECT_EQ(watch->waitPast(version, 10ms).version, version);

  auto waiting = std::async(std::launch::async, [&] { return watch->waitPast(version, 60s); });
  tasks[0]->setEnabled(true);
  watch->check();
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waiting.get().version, version + 1);

  auto closing = std::async(std::launch::async, [&] { return watch->waitPast(version + 1, 60s); });
  watch->close();
  ASSERT_EQ(closing.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(closing.get().closed);
}

// ---- the handlers -------------------------------------------------------------------------

// Records a stream as the client would see it, and can go away as a client does.
class StreamResponse final : public http::ResponseWriter {
 public:
  http::Headers& headers() override { return headers_; }
  void writeHeader(int code) override {
    if (!written_) status = code;
    written_ = true;
  }
  void write(std::string_view data) override {
    written_ = true;
    MutexLock lock(mutex_);
    pending_.append(data);
  }
  bool headerWritten() const override { return written_; }
  bool flush() override {
    MutexLock lock(mutex_);
    sent_ += pending_;
    pending_.clear();
    flushed_.notifyAll();
    return !gone_;
  }

  // Waits until what was flushed holds `text`; gives what was flushed.
  std::string awaitSent(std::string_view text) {
    MutexLock lock(mutex_);
    flushed_.waitFor(mutex_, 5s,
                     [&]() REQUIRES(mutex_) { return sent_.find(text) != std::string::npos; });
    return sent_;
  }
  void goAway() {
    MutexLock lock(mutex_);
    gone_ = true;
  }

  int status = 200;

 private:
  http::Headers headers_;
  std::atomic<bool> written_ = false;
  Mutex mutex_;
  ConditionVariable flushed_;
  std::string pending_ GUARDED_BY(mutex_);
  std::string sent_ GUARDED_BY(mutex_);
  bool gone_ GUARDED_BY(mutex_) = false;
};

class LiveApi : public ::testing::Test {
 protected:
  void SetUp() override {
    env.scriptProcesses([this](const testing::ProcessCall&) {
      gate.pass();
      return Result<>{};
    });
  }

  testing::ManualEnv env;
  testing::Gate gate;
  testing::TestService test{testing::TestSetup{
      .credentials = {},
      .tasks = std::vector<TaskPtr>{testing::makeTask("Bericht", PLANOMAT_SOURCE_DIR "/README.md"),
                                    testing::makeTask("fehlt", "/nonexistent/missing.ps1")},
      .scriptsDir = "",
      .configPath = testing::kUnsavableConfigPath,
      .env = &env}};
  Service& service = test.service;

  testing::RecordingResponse start(std::string_view name) {
    testing::RecordingResponse response;
    testing::FakeRequest raw("POST", "/api/start", "name=" + std::string(name));
    raw.header("Content-Type", "application/x-www-form-urlencoded");
    WebRequest request(raw);
    handleStart(service, response, request);
    return response;
  }

  json::object status(std::string target) {
    testing::RecordingResponse response;
    testing::FakeRequest request("GET", std::move(target));
    handleLiveStatus(service, response, request);
    EXPECT_EQ(response.status, 200) << response.body;
    return parsed(response.body);
  }
};

TEST_F(LiveApi, AStartAnswersAtOnceWithTheTimeItsEntryCarries) {
  env.advance(250ms);
  testing::RecordingResponse answer = start("Bericht");
  EXPECT_EQ(answer.status, 202);
  EXPECT_EQ(answer.finalHeaders().get("Content-Type"), "application/json");
  const std::string started = rfc3339(testing::ManualEnv::kStartWall + 250ms);
  EXPECT_EQ(answer.body, "{\"started\":\"" + started + "\"}");
  TaskPtr task = service.findTask("Bericht");
  EXPECT_TRUE(task->running()) << "the run holds the task from the answer on";

  // The run goes on on a timer's thread; meanwhile a second start is refused as /api/run does.
  auto run = std::async(std::launch::async, [&] { env.advance(0ms); });
  ASSERT_TRUE(gate.waitForArrivals(1));
  testing::RecordingResponse busy = start("Bericht");
  EXPECT_EQ(busy.status, 500);
  EXPECT_EQ(busy.body, "Run failed: Task läuft bereits\n");
  json::object running = status("/api/status?name=Bericht").at("tasks").as_array()[0].as_object();
  EXPECT_EQ(running.at("running_since").as_string(), started);

  gate.open();
  run.get();
  History history = task->history();
  ASSERT_TRUE(history && history->size() == 1);
  EXPECT_EQ(rfc3339(history->front().Time.wall), started);
  EXPECT_TRUE(history->front().manual());
  EXPECT_FALSE(task->running());
}

TEST_F(LiveApi, AStartOfAnUnknownTaskIsRefusedAndOfAMissingScriptRecordsIt) {
  testing::RecordingResponse unknown = start("gibt es nicht");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "Task not found\n");

  EXPECT_EQ(start("fehlt").status, 202);
  env.advance(0ms);
  json::array runs =
      status("/api/status?name=fehlt").at("tasks").as_array()[0].at("runs").as_array();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].at("outcome").as_string(), "missing");
}

TEST_F(LiveApi, TheStatusGivesEveryTaskOrOneWithItsWholeHistory) {
  TaskPtr task = service.findTask("Bericht");
  for (int i = 0; i < 40; ++i) task->appendLog(entry(kStart + i * 1s, RunOutcome::success, 1s));
  json::object all = status("/api/status");
  EXPECT_EQ(all.at("zone").as_object().size(), 2u);
  json::array tasks = all.at("tasks").as_array();
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[0].at("runs").as_array().size(), kStripRuns);
  EXPECT_EQ(
      status("/api/status?name=Bericht").at("tasks").as_array()[0].at("runs").as_array().size(),
      40u);

  testing::RecordingResponse unknown;
  testing::FakeRequest request("GET", "/api/status?name=nie");
  handleLiveStatus(service, unknown, request);
  EXPECT_EQ(unknown.status, 404);
}

TEST_F(LiveApi, TheStreamSendsAllTasksThenEachChangeAndEndsWhenTheClientHasGone) {
  auto watch = makeStatusWatch(service);
  StreamResponse response;
  testing::FakeRequest request("GET", "/api/events");
  auto streaming = std::async(std::launch::async, [&] { handleEvents(*watch, response, request); });

  std::string sent = response.awaitSent("event: status\n");
  EXPECT_EQ(response.headers().get("Content-Type"), "text/event-stream; charset=utf-8");
  EXPECT_TRUE(sent.starts_with("retry: 3000\nevent: status\ndata: {\"zone\":")) << sent;
  EXPECT_NE(sent.find("\"name\":\"fehlt\""), std::string::npos);
  EXPECT_TRUE(sent.ends_with("]}\n\n")) << sent;

  service.findTask("fehlt")->setEnabled(true);
  env.advance(500ms);
  sent = response.awaitSent("event: task\n");
  std::string event = sent.substr(sent.find("event: task\n"));
  EXPECT_TRUE(event.starts_with("event: task\ndata: {\"name\":\"fehlt\",\"enabled\":true,"))
      << event;
  EXPECT_EQ(event.find("Bericht"), std::string::npos) << "an unchanged task is not sent again";

  response.goAway();
  service.findTask("fehlt")->setEnabled(false);
  env.advance(500ms);
  ASSERT_EQ(streaming.wait_for(5s), std::future_status::ready);
  env.advance(500ms);
  EXPECT_EQ(env.pendingTimers(), 0u) << "no look without a stream";
}

TEST_F(LiveApi, AStreamBeyondTheLimitIsRefused) {
  auto full = std::make_shared<StatusWatch>(
      env, [] { return std::vector<TaskPtr>{}; }, 500ms, 0);
  testing::RecordingResponse response;
  testing::FakeRequest request("GET", "/api/events");
  handleEvents(*full, response, request);
  EXPECT_EQ(response.status, 503);
  EXPECT_EQ(response.finalHeaders().get("Retry-After"), "60");
  EXPECT_EQ(response.body, "Zu viele offene Seiten, bitte später erneut versuchen\n");
}

TEST_F(LiveApi, AHeadRequestAndTheServicesStopEndAStream) {
  auto watch = makeStatusWatch(service);
  StreamResponse head;
  testing::FakeRequest headRequest("HEAD", "/api/events");
  handleEvents(*watch, head, headRequest);  // returns: a HEAD answer has no body to end
  EXPECT_EQ(head.headers().get("Content-Type"), "text/event-stream; charset=utf-8");

  StreamResponse response;
  testing::FakeRequest request("GET", "/api/events");
  auto streaming = std::async(std::launch::async, [&] { handleEvents(*watch, response, request); });
  response.awaitSent("event: status\n");
  watch->close();
  EXPECT_EQ(streaming.wait_for(5s), std::future_status::ready);
}

TEST_F(LiveApi, TheRoutesKeepTheGuardsOfTheirKind) {
  http::Handler router = buildRouter(service);
  struct Case {
    const char* method;
    const char* target;
    const char* body;
    bool token;
    int status;
  };
  const Case cases[] = {
      {"GET", "/api/start", "", true, 405},
      {"POST", "/api/start", "name=Bericht", false, 403},
      {"POST", "/api/start", "name=Bericht", true, 202},
      {"GET", "/api/status", "", false, 200},
      {"POST", "/api/status?name=gibt", "", false, 404},
  };
  const testing::TestCredentials credentials;
  for (const Case& c : cases) {
    testing::RecordingResponse response;
    testing::FakeRequest request(c.method, c.target, c.body);
    request.header("Authorization", credentials.authorization());
    if (c.token) request.header("X-CSRF-Token", credentials.token());
    request.header("Content-Type", "application/x-www-form-urlencoded");
    router(response, request);
    EXPECT_EQ(response.status, c.status) << c.method << " " << c.target << ": " << response.body;
  }
  gate.open();
  env.advance(0ms);  // the run the router started
  EXPECT_EQ(service.findTask("Bericht")->history()->size(), 1u);
}

}  // namespace
}  // namespace planomat
