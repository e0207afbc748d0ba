// A calendar schedule end to end in one process: set over the control API, armed by the
// scheduler on the manual clock, run through a scripted process at the minute boundary and
// reported in the status document.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <optional>
#include <regex>
#include <string>

#include "service/service.hpp"
#include "support/loopback_client.hpp"
#include "support/manual_env.hpp"
#include "support/scratch_directory.hpp"
#include "support/serving_server.hpp"
#include "support/test_service.hpp"
#include "web/router.hpp"

namespace planomat {
namespace {

namespace json = boost::json;
using namespace std::chrono;
using namespace std::chrono_literals;
using testing::LoopbackClient;
using testing::rawRequest;

const testing::TestCredentials kCredentials;

// "2026-12-21T14:31:00+01:00" to an instant; nullopt unless it names a whole minute.
std::optional<sys_seconds> wholeMinute(const std::string& text) {
  static const std::regex shape(R"((\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):00(Z|([+-])(\d\d):(\d\d)))");
  std::smatch m;
  if (!std::regex_match(text, m, shape)) return std::nullopt;
  auto number = [&](int i) { return std::stoi(m[i].str()); };
  year_month_day date{year(number(1)), month(static_cast<unsigned>(number(2))),
                      day(static_cast<unsigned>(number(3)))};
  sys_seconds local = sys_days(date) + hours(number(4)) + minutes(number(5));
  if (m[6] == "Z") return local;
  auto offset = hours(number(8)) + minutes(number(9));
  return m[7] == "-" ? local + offset : local - offset;
}

class CalendarScheduleRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // The runner looks for the script; the scripted process stands for the interpreter.
    scripts_.writeText("minutely.ps1", "");
    env_.scriptProcesses([](const testing::ProcessCall& call) {
      call.output.append("gelaufen\n");
      return Result<>{};
    });
    fixture_.emplace(testing::TestSetup{
        .credentials = kCredentials,
        .tasks = std::vector<TaskPtr>{testing::makeTask("minutely", "minutely.ps1")},
        .scriptsDir = scripts_.path(),
        .configPath = testing::kUnsavableConfigPath,
        .env = &env_});
    ASSERT_TRUE(server_.startOnLoopback(buildRouter(service())));
  }

  void TearDown() override {
    for (const TaskPtr& task : *service().loaded.config.Tasks) {
      service().scheduler.setInterval(task, "", false);
    }
    (void)server_.stop();
  }

  Service& service() { return fixture_->service; }
  const TaskPtr& task() { return service().loaded.config.Tasks->front(); }

  testing::RawResponse post(std::string_view path, std::string_view body) {
    return LoopbackClient(server_.port())
        .exchange(rawRequest("POST", path, kCredentials.authorization(),
                             "application/x-www-form-urlencoded", body));
  }

  json::object status() {
    testing::RawResponse response =
        LoopbackClient(server_.port())
            .exchange(rawRequest("GET", "/api/logs?name=minutely", kCredentials.authorization()));
    EXPECT_EQ(response.status, 200) << response.body;
    return json::parse(response.body).as_object();
  }

  std::string nextRun() {
    json::object document = status();
    const json::value* next = document.if_contains("next_run");
    return next && next->is_string() ? std::string(next->as_string()) : std::string();
  }

  std::size_t entries() {
    json::value history = status().at("history");
    return history.is_array() ? history.as_array().size() : 0;
  }

  testing::ManualEnv env_;  // first: the service refers to it

 private:
  testing::ScratchDirectory scripts_{"calendar-schedule-test"};
  std::optional<testing::TestService> fixture_;
  testing::ServingServer server_;
};

TEST_F(CalendarScheduleRun, EveryMinuteRunsAtTheNextMinuteBoundary) {
  env_.advance(17500ms);  // into the minute, as a request comes
  // The blanks around the expression are trimmed, those between its fields kept.
  testing::RawResponse set =
      post("/api/set-interval", "csrf_token=" + kCredentials.token() +
                                    "&name=minutely&enable=1&interval=%20%2A%20%2A%20%2A%20%2A"
                                    "%20%2A%20");
  ASSERT_EQ(set.body, "OK");
  EXPECT_EQ(task()->schedule().interval, "* * * * *");
  system_clock::time_point armed = env_.now().wall;

  std::optional<sys_seconds> due = wholeMinute(nextRun());
  ASSERT_TRUE(due) << "next_run " << nextRun() << " is not a whole minute";
  EXPECT_EQ(*due, ceil<minutes>(armed));

  // The timer wakes within the minute and only arms again until the slot has come.
  env_.advance(*due - armed - 1ns);
  EXPECT_EQ(entries(), 0u) << "ran before its slot";
  env_.advance(1ns);
  ASSERT_EQ(entries(), 1u) << "no run at the slot";
  History history = task()->history();
  EXPECT_EQ(history->front().Time.wall, *due);
  EXPECT_EQ(*history->front().Output, "gelaufen\n");

  // The next slot is the following minute, counted from the end of that run.
  EXPECT_EQ(wholeMinute(nextRun()), *due + 1min);
}

}  // namespace
}  // namespace planomat
