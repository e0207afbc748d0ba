#include "run/failure_notifier.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/scoped_environment.hpp"
#include "support/scratch_directory.hpp"
#include "support/test_service.hpp"
#include "support/wait.hpp"

namespace planomat {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;
using testing::waitUntil;

// Writes what it was told, then stays a moment so that its output file can be looked at.
const std::string kNotifierScript =
    "Write-Output $env:PLANOMAT_FAILED_TASK\n"
    "Write-Output $env:PLANOMAT_FAILURE\n"
    "Write-Output $env:PLANOMAT_FAILED_AT\n"
    "Write-Output $env:PLANOMAT_FAILED_OUTPUT\n"
    "Start-Sleep -Milliseconds 300\n";

std::vector<RunEntry> historyOf(const Task& task) {
  History history = task.history();
  return history ? *history : std::vector<RunEntry>{};
}

Lines linesOf(const std::string& text) {
  Lines lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A service with the tasks "Backup" (whose runs fail as a test makes them) and "Melden" (the
// notifier); scripts lie in a scratch folder.
class FailureNotification : public ::testing::Test {
 protected:
  void SetUp() override { testing::useStandInInterpreter(); }

  TaskPtr task(std::string name, std::string script, std::string onFailure = "",
               std::string timeout = "") {
    scratch_.writeText(name + ".ps1", script);
    TaskPtr made = testing::makeTask(name, name + ".ps1", "", false, std::move(timeout));
    made->OnFailure = std::move(onFailure);
    return made;
  }

  void start(std::vector<TaskPtr> tasks) {
    testing::TestSetup setup;
    setup.tasks = std::move(tasks);
    setup.scriptsDir = scratch_.path();
    service_.emplace(setup);
  }

  Service& service() { return service_->service; }
  Task& named(const std::string& name) { return *service().findTask(name); }

  Result<> run(const std::string& name) {
    return service().runner->run(named(name), Trigger::manual);
  }

  bool ranTimes(const std::string& name, std::size_t times) {
    return waitUntil([&] { return historyOf(named(name)).size() >= times; }, 10s) &&
           historyOf(named(name)).size() == times;
  }

  // Time for a notification that should not come to show itself after all.
  static void settle() { std::this_thread::sleep_for(400ms); }

  testing::ScratchDirectory scratch_{"notify-test"};
  std::optional<testing::TestService> service_;
};

struct FailureCase {
  const char* name;
  std::string script;  // empty: the script file does not exist
  std::string timeout;
  bool cancel;
  std::string failure;
};

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

class NotifiesEveryFailure : public FailureNotification,
                             public ::testing::WithParamInterface<FailureCase> {};

TEST_P(NotifiesEveryFailure, StartsTheNotifierOnceWithAllFourVariables) {
  const FailureCase& c = GetParam();
  TaskPtr backup = task("Backup", c.script, "Melden", c.timeout);
  if (c.script.empty()) backup->Path = "fehlt.ps1";
  start({backup, task("Melden", kNotifierScript)});

  std::jthread canceller;
  if (c.cancel) {
    canceller = std::jthread([&] {
      waitUntil([&] { return static_cast<bool>(named("Backup").cancelHandle()); }, 5s, 1ms);
      if (auto cancel = named("Backup").cancelHandle()) cancel();
    });
  }
  EXPECT_FALSE(run("Backup"));
  const RunEntry failed = historyOf(named("Backup")).at(0);

  // While the notifier runs, its output file holds the failed run's output.
  std::optional<LiveOutput> live;
  ASSERT_TRUE(waitUntil(
      [&] {
        live = named("Melden").liveOutput();
        return live && linesOf(live->output.text).size() == 4;
      },
      10s))
      << "the notifier did not start";
  Lines told = linesOf(live->output.text);
  EXPECT_EQ(told[0], "Backup");
  EXPECT_EQ(told[1], c.failure);
  EXPECT_EQ(told[2], rfc3339(failed.Time.wall));
  EXPECT_EQ(testing::ScratchDirectory::readFile(testing::fromUtf8(told[3])), *failed.Output);

  ASSERT_TRUE(ranTimes("Melden", 1));
  EXPECT_EQ(historyOf(named("Melden"))[0].Trigger, Trigger::scheduled);
  EXPECT_TRUE(historyOf(named("Melden"))[0].success());
  // The file goes once the notifier's run has returned, a moment after its history entry.
  EXPECT_TRUE(waitUntil([&] { return !std::filesystem::exists(testing::fromUtf8(told[3])); }, 5s))
      << "output file left behind";
  settle();
  EXPECT_EQ(historyOf(named("Melden")).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, NotifiesEveryFailure,
    ::testing::Values(FailureCase{"Error", "Write-Output 'kaputt <&>'\nexit 3\n", "", false,
                                  "error"},
                      FailureCase{"Timeout", "Write-Output 'lange'\nStart-Sleep -Seconds 10\n",
                                  "200ms", false, "timeout"},
                      FailureCase{"Cancelled", "Write-Output 'lange'\nStart-Sleep -Seconds 10\n",
                                  "", true, "cancelled"},
                      FailureCase{"Missing", "", "", false, "missing"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FailureNotification, SuccessStartsNothing) {
  start({task("Backup", "Write-Output 'gut'\n", "Melden"), task("Melden", kNotifierScript)});
  EXPECT_TRUE(run("Backup"));
  settle();
  EXPECT_TRUE(historyOf(named("Melden")).empty());
}

TEST_F(FailureNotification, WithoutOnFailureAFailureStartsNothing) {
  start({task("Backup", "exit 1\n"), task("Melden", kNotifierScript)});
  EXPECT_FALSE(run("Backup"));
  settle();
  EXPECT_TRUE(historyOf(named("Melden")).empty());
}

TEST_F(FailureNotification, AFailingNotifierStartsNothingMore) {
  // Each names the other, and Selbst names itself: every chain ends after one step.
  start({task("Backup", "exit 1\n", "Melden"), task("Melden", "exit 2\n", "Backup"),
         task("Selbst", "exit 3\n", "Selbst")});
  EXPECT_FALSE(run("Backup"));
  EXPECT_FALSE(run("Selbst"));
  ASSERT_TRUE(ranTimes("Melden", 1));
  ASSERT_TRUE(ranTimes("Selbst", 2));
  settle();
  EXPECT_EQ(historyOf(named("Backup")).size(), 1u);
  EXPECT_EQ(historyOf(named("Melden")).size(), 1u);
  EXPECT_EQ(historyOf(named("Selbst")).size(), 2u);
}

TEST_F(FailureNotification, WaitsForARunningNotifierAndOnlyTheLatestWaits) {
  // The busy run must outlast both failed runs, which take a while each on a loaded machine.
  std::string slowNotifier = kNotifierScript + "Start-Sleep -Seconds 2\n";
  start(
      {task("Backup", "Write-Output 'kaputt'\nexit 1\n", "Melden"), task("Melden", slowNotifier)});
  std::jthread busy([&] { (void)run("Melden"); });
  ASSERT_TRUE(waitUntil([&] { return named("Melden").running(); }, 5s, 1ms));
  EXPECT_FALSE(run("Backup"));
  std::this_thread::sleep_for(5ms);  // a later start time for the second failure
  EXPECT_FALSE(run("Backup"));
  ASSERT_TRUE(named("Melden").running()) << "the busy run ended before both failures";
  busy.join();

  ASSERT_TRUE(ranTimes("Melden", 2));
  settle();
  std::vector<RunEntry> notified = historyOf(named("Melden"));
  ASSERT_EQ(notified.size(), 2u);
  EXPECT_EQ(notified[1].Trigger, Trigger::manual);
  Lines told = linesOf(*notified[0].Output);
  ASSERT_GE(told.size(), 4u);
  EXPECT_EQ(told[2], rfc3339(historyOf(named("Backup"))[0].Time.wall)) << "not the latest";
  EXPECT_FALSE(std::filesystem::exists(testing::fromUtf8(told[3])));
}

TEST(FailureName, NamesEveryFailure) {
  EXPECT_EQ(failureName(RunOutcome::error), "error");
  EXPECT_EQ(failureName(RunOutcome::timeout), "timeout");
  EXPECT_EQ(failureName(RunOutcome::cancelled), "cancelled");
  EXPECT_EQ(failureName(RunOutcome::missing), "missing");
}

}  // namespace
}  // namespace planomat
