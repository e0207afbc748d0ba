// Web hooks and heartbeat pings of real runs (on the manual clock) delivered over loopback to
// the test receiver, through the platform's web client and the test CA.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "notify/run_notifier.hpp"
#include "service/service.hpp"
#include "support/free_port.hpp"
#include "support/hook_receiver.hpp"
#include "support/manual_env.hpp"
#include "support/scratch_directory.hpp"
#include "support/test_service.hpp"
#include "support/wait.hpp"
#include "support/web_authority.hpp"

namespace planomat {
namespace {

using namespace std::chrono_literals;
using testing::HookReceiver;
using testing::ProcessCall;
using testing::ReceivedRequest;
using testing::ScriptedProcess;
using testing::waitUntil;
using Lines = std::vector<std::string>;

// A member's text, or its JSON form when it is no string.
std::string textOf(const boost::json::value& value) {
  return value.is_string() ? std::string(value.as_string()) : boost::json::serialize(value);
}

constexpr auto kNetworkLimit = 10s;

ScriptedProcess succeeding() {
  return [](const ProcessCall&) { return Result<>{}; };
}

ScriptedProcess failing(std::string output, std::string error) {
  return [output, error](const ProcessCall& call) -> Result<> {
    call.output.append(output);
    return fail(error);
  };
}

DeliveryLimits limits(int attempts, std::chrono::milliseconds timeout = 2000ms,
                      std::size_t capacity = 100) {
  return DeliveryLimits{capacity, attempts, 5s, timeout};
}

Lines methodsAndPaths(const std::vector<ReceivedRequest>& requests) {
  Lines lines;
  for (const auto& request : requests) lines.push_back(request.method + " " + request.path);
  return lines;
}

// A service on the manual clock whose runs are scripted per task, with a notifier that sends
// to the receiver and trusts its CA.
class NotificationDelivery : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(receiver_.ready()) << HookReceiver::kMissing;
    env_.scriptProcesses([this](const ProcessCall& call) {
      std::string name = std::filesystem::path(call.arguments.back()).stem().string();
      auto run = runs_.find(name);
      return run == runs_.end() ? Result<>{} : run->second(call);
    });
  }

  TaskPtr task(const std::string& name) {
    scratch_.writeText(name + ".ps1", "");
    return testing::makeTask(name, name + ".ps1");
  }

  void start(std::vector<TaskPtr> tasks, DeliveryLimits deliveryLimits) {
    auto client = platform::makeWebClient(testing::clientAuthority(receiver_.authority()));
    ASSERT_TRUE(client) << client.error().message;
    auto queue = std::make_unique<DeliveryQueue>(env_, std::move(*client), deliveryLimits,
                                                 [this](std::string_view line) {
                                                   MutexLock lock(mutex_);
                                                   log_.emplace_back(line);
                                                 });
    queue_ = queue.get();
    notifier_ = std::make_shared<RunNotifier>(
        NotifierSettings{std::nullopt, "testhost", {credentials_.password, credentials_.csrfKey}},
        std::move(queue));
    testing::TestSetup setup;
    setup.tasks = std::move(tasks);
    setup.scriptsDir = scratch_.path();
    setup.credentials = credentials_;
    file_.emplace(testing::kUnsavableConfigPath, env_.configFiles());
    service_.emplace(env_, testing::testConfig(setup), *file_, notifier_);
  }

  void run(const std::string& name, ScriptedProcess process) {
    runs_[name] = std::move(process);
    (void)service_->runner->run(*service_->findTask(name), Trigger::manual);
  }

  bool received(std::size_t count) {
    return waitUntil([&] { return receiver_.requests().size() >= count; }, kNetworkLimit);
  }

  Lines log() {
    MutexLock lock(mutex_);
    return log_;
  }

  testing::ManualEnv env_;  // first: the service and the queue refer to it
  testing::ScratchDirectory scratch_{"delivery-test"};
  HookReceiver receiver_;
  testing::TestCredentials credentials_;
  std::map<std::string, ScriptedProcess> runs_;  // written between runs, on the test's thread
  Mutex mutex_;
  Lines log_ GUARDED_BY(mutex_);
  DeliveryQueue* queue_ = nullptr;  // the notifier's
  std::shared_ptr<RunNotifier> notifier_;
  std::optional<ConfigFile> file_;
  std::optional<Service> service_;  // last: gone before what it uses
};

TEST_F(NotificationDelivery, PostsEachFailureAndTheFirstSuccessAfterOneButNoOtherSuccess) {
  TaskPtr backup = task("Backup");
  backup->Notify = NotifySettings{receiver_.https("/hook"), std::nullopt};
  TaskPtr marker = task("Marke");
  marker->PingUrl = receiver_.https("/marke");
  start({backup, marker}, limits(1));

  run("Backup", succeeding());
  run("Backup",
      failing("Kopiere nach D:\\\nPasswort: " + credentials_.password + "\n", "exit status 3"));
  run("Backup", failing("", "exit status 0xc0000005"));
  run("Backup", succeeding());
  run("Backup", succeeding());
  // Deliveries go out in order: once the marker's pings are in, nothing of Backup is to come.
  run("Marke", succeeding());
  ASSERT_TRUE(waitUntil(
      [&] {
        return receiver_.requests().size() >= 5 && receiver_.requests().back().path == "/marke";
      },
      kNetworkLimit));

  auto requests = receiver_.requests();
  ASSERT_EQ(methodsAndPaths(requests),
            (Lines{"POST /hook", "POST /hook", "POST /hook", "GET /marke/start", "GET /marke"}));
  std::vector<RunEntry> history(backup->history()->rbegin(), backup->history()->rend());
  auto first = boost::json::parse(requests[0].body).as_object();
  EXPECT_EQ(textOf(first.at("task")), "Backup");
  EXPECT_EQ(textOf(first.at("event")), "failure");
  EXPECT_EQ(textOf(first.at("outcome")), "error");
  EXPECT_EQ(textOf(first.at("exit_code")), "3");
  EXPECT_EQ(textOf(first.at("start")), rfc3339(history[1].Time.wall));
  EXPECT_EQ(textOf(first.at("duration")), std::to_string(history[1].Duration.count()));
  EXPECT_EQ(textOf(first.at("host")), "testhost");
  EXPECT_EQ(textOf(first.at("output")),
            "Kopiere nach D:\\\nPasswort: [entfernt]\n\n[Fehler] exit status 3");
  EXPECT_EQ(textOf(first.at("text")),
            "Planomat auf testhost: Task \"Backup\" fehlgeschlagen (exit "
            "status 3), gestartet " +
                logTimestamp(history[1].Time.wall) + ", Dauer 0,0 s");
  EXPECT_EQ(requests[0].body.find(credentials_.csrfKey), std::string::npos);
  EXPECT_EQ(requests[0].body.find(credentials_.password), std::string::npos);

  auto second = boost::json::parse(requests[1].body).as_object();
  EXPECT_EQ(textOf(second.at("event")), "failure");
  EXPECT_EQ(textOf(second.at("exit_code")), "3221225477");
  auto recovery = boost::json::parse(requests[2].body).as_object();
  EXPECT_EQ(textOf(recovery.at("event")), "recovery");
  EXPECT_EQ(textOf(recovery.at("outcome")), "success");
  EXPECT_EQ(textOf(recovery.at("exit_code")), "0");
  EXPECT_EQ(textOf(recovery.at("start")), rfc3339(history[3].Time.wall));
  EXPECT_TRUE(std::string(recovery.at("text").as_string())
                  .starts_with("Planomat auf testhost: Task \"Backup\" wieder erfolgreich, "));
  EXPECT_EQ(log(), Lines{});
  EXPECT_EQ(notifier_->dropped(), 0u);
}

TEST_F(NotificationDelivery, OnlyTheChosenEventsAreSentAndTheReasonStandsForAMissingExitCode) {
  TaskPtr quiet = task("Ruhig");
  quiet->Notify = NotifySettings{receiver_.https("/ruhig"), std::vector<std::string>{"recovery"}};
  TaskPtr loud = task("Laut");
  loud->Notify = NotifySettings{receiver_.https("/laut"), std::vector<std::string>{"failure"}};
  start({quiet, loud}, limits(1));

  run("Ruhig", failing("", "exit status 1"));
  run("Ruhig", succeeding());
  run("Laut", failing("", "exec: \"pwsh\": not found"));
  run("Laut", succeeding());
  ASSERT_TRUE(received(2));
  ASSERT_TRUE(waitUntil([&] { return queue_->attempts() >= 2; }, kNetworkLimit));
  auto requests = receiver_.requests();
  ASSERT_EQ(methodsAndPaths(requests), (Lines{"POST /ruhig", "POST /laut"}));
  EXPECT_EQ(textOf(boost::json::parse(requests[0].body).at("event")), "recovery");
  auto failure = boost::json::parse(requests[1].body).as_object();
  EXPECT_EQ(textOf(failure.at("reason")), "exec: \"pwsh\": not found");
  EXPECT_FALSE(failure.contains("exit_code"));
}

TEST_F(NotificationDelivery, PingsTheStartThenTheSuccessOrTheFailure) {
  TaskPtr pulse = task("Puls");
  pulse->PingUrl = receiver_.http("/puls/?key=1");
  start({pulse}, limits(1));

  run("Puls", succeeding());
  run("Puls", failing("", "exit status 2"));
  ASSERT_TRUE(received(4));
  EXPECT_EQ(methodsAndPaths(receiver_.requests()),
            (Lines{"GET /puls/start?key=1", "GET /puls/?key=1", "GET /puls/start?key=1",
                   "GET /puls/fail?key=1"}));
}

TEST_F(NotificationDelivery, AHangingReceiverDelaysNoRunAndItsDeliveryTimesOut) {
  TaskPtr slow = task("Langsam");
  slow->Notify = NotifySettings{receiver_.https("/hang"), std::nullopt};
  start({slow, task("Andere")}, limits(1, 2000ms));

  run("Langsam", failing("", "exit status 1"));
  ASSERT_TRUE(received(1));  // the delivery is under way, and the receiver holds it
  run("Andere", succeeding());
  run("Langsam", succeeding());
  EXPECT_EQ(slow->history()->size(), 2u);
  EXPECT_EQ(queue_->attempts(), 0u);  // still the first, which the receiver holds

  ASSERT_TRUE(waitUntil([&] { return notifier_->dropped() == 1; }, kNetworkLimit));
  Lines lines = log();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with(
      "WARN: Benachrichtigung für Task \"Langsam\" nach 1 Versuch verworfen: "))
      << lines[0];
}

struct RefusalCase {
  const char* name;
  bool listening;  // the receiver answers 503; else nothing listens on the port
};

void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

class RefusingReceiver : public NotificationDelivery,
                         public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusingReceiver, IsTriedAgainWithGrowingPausesThenDroppedAndCounted) {
  std::string url = GetParam().listening
                        ? receiver_.https("/refuse")
                        : "http://127.0.0.1:" + std::to_string(testing::freePort()) + "/x";
  TaskPtr backup = task("Backup");
  backup->Notify = NotifySettings{url, std::nullopt};
  start({backup}, limits(3));
  run("Backup", failing("", "exit status 1"));

  for (std::uint64_t attempt = 1; attempt < 3; ++attempt) {
    ASSERT_TRUE(
        waitUntil([&] { return queue_->attempts() == attempt && env_.nextDue(); }, kNetworkLimit));
    EXPECT_EQ(*env_.nextDue(), 5s * (1 << (attempt - 1)));
    EXPECT_EQ(notifier_->dropped(), 0u);
    env_.advance(*env_.nextDue());
  }
  ASSERT_TRUE(waitUntil([&] { return notifier_->dropped() == 1; }, kNetworkLimit));
  EXPECT_EQ(queue_->attempts(), 3u);
  if (GetParam().listening) {
    EXPECT_EQ(methodsAndPaths(receiver_.requests()),
              (Lines{"POST /refuse", "POST /refuse", "POST /refuse"}));
  }
  Lines lines = log();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with(
      "WARN: Benachrichtigung für Task \"Backup\" nach 3 Versuchen verworfen: "))
      << lines[0];
  if (GetParam().listening) {
    EXPECT_TRUE(lines[0].ends_with("Antwort 503")) << lines[0];
  }
}

INSTANTIATE_TEST_SUITE_P(Receivers, RefusingReceiver,
                         ::testing::Values(RefusalCase{"Answers503", true},
                                           RefusalCase{"RefusesTheConnection", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(NotificationDelivery, ACertificateOfAnotherAuthorityIsRefusedAndLogged) {
  TaskPtr backup = task("Backup");
  backup->Notify = NotifySettings{receiver_.wrongCertificate("/hook"), std::nullopt};
  TaskPtr marker = task("Marke");
  marker->PingUrl = receiver_.https("/marke");
  start({backup, marker}, limits(1));
  run("Backup", failing("", "exit status 1"));
  run("Marke", succeeding());

  ASSERT_TRUE(received(2));  // the marker's, after the refused one
  EXPECT_EQ(methodsAndPaths(receiver_.requests()), (Lines{"GET /marke/start", "GET /marke"}));
  EXPECT_EQ(notifier_->dropped(), 1u);
  Lines lines = log();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(
      lines[0].starts_with("WARN: Benachrichtigung für Task \"Backup\" nach 1 Versuch verworfen: "))
      << lines[0];
}

TEST_F(NotificationDelivery, AFullQueueDropsItsOldestDeliveryAndCountsIt) {
  TaskPtr pulse = task("Puls");
  pulse->PingUrl = receiver_.https("/hang/puls");
  start({pulse}, limits(1, 1000ms, 2));

  run("Puls", succeeding());  // its start ping is held by the receiver, its success waits
  ASSERT_TRUE(received(1));
  run("Puls", failing("", "exit status 1"));  // two more: the oldest waiting one goes

  EXPECT_EQ(notifier_->dropped(), 1u);
  EXPECT_EQ(log(), Lines{"WARN: Ping für Task \"Puls\" verworfen: zu viele warten auf den "
                         "Versand"});
}

}  // namespace
}  // namespace planomat
