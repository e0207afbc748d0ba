#include "run/failure_notifier.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/manual_env.hpp"
#include "support/scratch_directory.hpp"
#include "support/test_service.hpp"

namespace planomat {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;
using testing::Gate;
using testing::ProcessCall;
using testing::ScriptedProcess;

const Lines kToldVariables = {"PLANOMAT_FAILED_TASK", "PLANOMAT_FAILURE", "PLANOMAT_FAILED_AT",
                              "PLANOMAT_FAILED_OUTPUT"};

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

std::string variable(const ProcessCall& call, std::string_view name) {
  for (const auto& added : call.environment) {
    if (added.name == name) return added.value;
  }
  return "(unset)";
}

// Ends as a killed process does once its deadline has ended, else with exit code 0.
Result<> exitAtTheEnd(const ProcessCall& call) {
  return call.deadline.end() ? fail("exit status 1") : Result<>{};
}

// A service on the manual clock with the tasks "Backup" (whose runs fail as a test makes them)
// and "Melden" (the notifier); each task's runs are scripted, its script file exists and stays
// empty.
class FailureNotification : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.scriptProcesses([this](const ProcessCall& call) {
      std::string name = std::filesystem::path(call.arguments.back()).stem().string();
      auto run = runs_.find(name);
      return run == runs_.end() ? Result<>{} : run->second(call);
    });
  }

  // `run` stands for each run of the task; none ends at once with exit code 0.
  TaskPtr task(std::string name, ScriptedProcess run, std::string onFailure = "",
               std::string timeout = "") {
    scratch_.writeText(name + ".ps1", "");
    if (run) runs_[name] = std::move(run);
    TaskPtr made = testing::makeTask(name, name + ".ps1", "", false, std::move(timeout));
    made->OnFailure = std::move(onFailure);
    return made;
  }

  static ScriptedProcess failing(std::string output, std::string error) {
    return [output, error](const ProcessCall& call) -> Result<> {
      call.output.append(output);
      return fail(error);
    };
  }

  // Writes what it was told, one variable a line, and keeps what its output file held.
  ScriptedProcess notifier() {
    return [this](const ProcessCall& call) {
      for (const std::string& name : kToldVariables)
        call.output.append(variable(call, name) + "\n");
      std::string file = variable(call, "PLANOMAT_FAILED_OUTPUT");
      MutexLock lock(mutex_);
      filesWhileRunning_.push_back(testing::ScratchDirectory::readFile(testing::fromUtf8(file)));
      return Result<>{};
    };
  }

  // The first run waits at the gate; the later ones notify.
  ScriptedProcess busyOnceThenNotifier(Gate& gate) {
    return [&gate, notify = notifier(),
            first = std::make_shared<std::once_flag>()](const ProcessCall& call) {
      bool waited = false;
      std::call_once(*first, [&] {
        gate.pass();
        waited = true;
      });
      return waited ? Result<>{} : notify(call);
    };
  }

  void start(std::vector<TaskPtr> tasks) {
    testing::TestSetup setup;
    setup.tasks = std::move(tasks);
    setup.scriptsDir = scratch_.path();
    setup.env = &env_;
    service_.emplace(setup);
  }

  Service& service() { return service_->service; }
  Task& named(const std::string& name) { return *service().findTask(name); }

  Result<> run(const std::string& name) {
    return service().runner->run(named(name), Trigger::manual);
  }

  std::vector<std::string> filesWhileRunning() {
    MutexLock lock(mutex_);
    return filesWhileRunning_;
  }

  testing::ManualEnv env_;  // first: the service refers to it
  testing::ScratchDirectory scratch_{"notify-test"};
  std::map<std::string, ScriptedProcess> runs_;  // read by runs, written before them
  std::optional<testing::TestService> service_;

 private:
  Mutex mutex_;
  std::vector<std::string> filesWhileRunning_ GUARDED_BY(mutex_);
};

enum class HowItFails { exitCode, outlastsTheLimit, isCancelled, isMissing };

struct FailureCase {
  const char* name;
  HowItFails how;
  std::string timeout;
  std::string failure;
};

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

class NotifiesEveryFailure : public FailureNotification,
                             public ::testing::WithParamInterface<FailureCase> {
 protected:
  ScriptedProcess backupRun(Gate& cancelled) {
    switch (GetParam().how) {
      case HowItFails::exitCode:
        return failing("kaputt <&>\n", "exit status 3");
      case HowItFails::outlastsTheLimit:
        return [this](const ProcessCall& call) {
          call.output.append("lange\n");
          env_.advance(call.deadline.expiry() - env_.now().mono);
          return exitAtTheEnd(call);
        };
      case HowItFails::isCancelled:
        return [&cancelled](const ProcessCall& call) {
          call.output.append("lange\n");
          cancelled.pass();
          return exitAtTheEnd(call);
        };
      case HowItFails::isMissing:
        break;
    }
    return {};
  }
};

TEST_P(NotifiesEveryFailure, StartsTheNotifierOnceWithAllFourVariables) {
  const FailureCase& c = GetParam();
  Gate cancelled;
  TaskPtr backup = task("Backup", backupRun(cancelled), "Melden", c.timeout);
  if (c.how == HowItFails::isMissing) backup->Path = "fehlt.ps1";
  start({backup, task("Melden", notifier())});

  std::jthread canceller;
  if (c.how == HowItFails::isCancelled) {
    canceller = std::jthread([&] {
      if (cancelled.waitForArrivals(1)) named("Backup").cancelHandle()();
      cancelled.open();
    });
  }
  EXPECT_FALSE(run("Backup"));
  canceller = {};
  const RunEntry failed = historyOf(named("Backup")).at(0);
  EXPECT_TRUE(historyOf(named("Melden")).empty()) << "the notifier ran on the failed run's thread";

  env_.advance(Duration::zero());
  std::vector<RunEntry> notified = historyOf(named("Melden"));
  ASSERT_EQ(notified.size(), 1u) << "the notifier did not start";
  EXPECT_EQ(notified[0].Trigger, Trigger::scheduled);
  EXPECT_TRUE(notified[0].success());
  Lines told = linesOf(*notified[0].Output);
  ASSERT_EQ(told.size(), 4u);
  EXPECT_EQ(told[0], "Backup");
  EXPECT_EQ(told[1], c.failure);
  EXPECT_EQ(told[2], rfc3339(failed.Time.wall));
  // While the notifier ran, its output file held the failed run's output; it goes with the run.
  EXPECT_EQ(filesWhileRunning(), std::vector<std::string>{*failed.Output});
  EXPECT_FALSE(std::filesystem::exists(testing::fromUtf8(told[3]))) << "output file left behind";

  env_.advance(1min);
  EXPECT_EQ(historyOf(named("Melden")).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, NotifiesEveryFailure,
    ::testing::Values(FailureCase{"Error", HowItFails::exitCode, "", "error"},
                      FailureCase{"Timeout", HowItFails::outlastsTheLimit, "200ms", "timeout"},
                      FailureCase{"Cancelled", HowItFails::isCancelled, "", "cancelled"},
                      FailureCase{"Missing", HowItFails::isMissing, "", "missing"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FailureNotification, SuccessStartsNothing) {
  start({task("Backup", {}, "Melden"), task("Melden", notifier())});
  EXPECT_TRUE(run("Backup"));
  EXPECT_EQ(env_.pendingTimers(), 0u);
  env_.advance(1min);
  EXPECT_TRUE(historyOf(named("Melden")).empty());
}

TEST_F(FailureNotification, WithoutOnFailureAFailureStartsNothing) {
  start({task("Backup", failing("", "exit status 1")), task("Melden", notifier())});
  EXPECT_FALSE(run("Backup"));
  EXPECT_EQ(env_.pendingTimers(), 0u);
  env_.advance(1min);
  EXPECT_TRUE(historyOf(named("Melden")).empty());
}

TEST_F(FailureNotification, AFailingNotifierStartsNothingMore) {
  // Each names the other, and Selbst names itself: every chain ends after one step.
  start({task("Backup", failing("", "exit status 1"), "Melden"),
         task("Melden", failing("", "exit status 2"), "Backup"),
         task("Selbst", failing("", "exit status 3"), "Selbst")});
  EXPECT_FALSE(run("Backup"));
  EXPECT_FALSE(run("Selbst"));
  env_.advance(Duration::zero());
  EXPECT_EQ(historyOf(named("Melden")).size(), 1u);
  EXPECT_EQ(historyOf(named("Selbst")).size(), 2u);

  EXPECT_EQ(env_.pendingTimers(), 0u);
  env_.advance(1min);
  EXPECT_EQ(historyOf(named("Backup")).size(), 1u);
  EXPECT_EQ(historyOf(named("Melden")).size(), 1u);
  EXPECT_EQ(historyOf(named("Selbst")).size(), 2u);
}

TEST_F(FailureNotification, WaitsForARunningNotifierAndOnlyTheLatestWaits) {
  Gate busy;
  start({task("Backup", failing("kaputt\n", "exit status 1"), "Melden"),
         task("Melden", busyOnceThenNotifier(busy))});
  std::jthread busyRun([&] { (void)run("Melden"); });
  ASSERT_TRUE(busy.waitForArrivals(1));
  EXPECT_FALSE(run("Backup"));
  env_.advance(5ms);  // a later start time for the second failure
  EXPECT_FALSE(run("Backup"));
  EXPECT_EQ(env_.pendingTimers(), 0u) << "a notification started while its task ran";
  busy.open();
  busyRun.join();

  env_.advance(Duration::zero());
  std::vector<RunEntry> notified = historyOf(named("Melden"));
  ASSERT_EQ(notified.size(), 2u);
  EXPECT_EQ(notified[1].Trigger, Trigger::manual);
  Lines told = linesOf(*notified[0].Output);
  ASSERT_EQ(told.size(), 4u);
  EXPECT_EQ(told[2], rfc3339(historyOf(named("Backup"))[0].Time.wall)) << "not the latest";
  EXPECT_FALSE(std::filesystem::exists(testing::fromUtf8(told[3])));
  env_.advance(1min);
  EXPECT_EQ(historyOf(named("Melden")).size(), 2u) << "the replaced notification ran too";
}

// Between the failure and the notification's start a request starts the notifier: the
// notification waits for that run instead of being lost.
TEST_F(FailureNotification, ANotificationWhoseTaskStartedMeanwhileWaitsForThatRun) {
  Gate busy;
  start({task("Backup", failing("kaputt\n", "exit status 1"), "Melden"),
         task("Melden", busyOnceThenNotifier(busy))});
  EXPECT_FALSE(run("Backup"));
  std::jthread manualRun([&] { (void)run("Melden"); });
  ASSERT_TRUE(busy.waitForArrivals(1));

  env_.advance(Duration::zero());
  EXPECT_TRUE(historyOf(named("Melden")).empty()) << "the refused start left an entry";
  busy.open();
  manualRun.join();
  env_.advance(Duration::zero());
  std::vector<RunEntry> notified = historyOf(named("Melden"));
  ASSERT_EQ(notified.size(), 2u);
  EXPECT_EQ(notified[0].Trigger, Trigger::scheduled);
  EXPECT_EQ(linesOf(*notified[0].Output).at(0), "Backup");
}

// An attempt that its retries start again is no outcome yet, for web hooks as for on_failure.
TEST_F(FailureNotification, AnAttemptThatIsRetriedTellsNoOutcome) {
  start(
      {task("Backup", failing("kaputt\n", "exit status 1"), "Melden"), task("Melden", notifier())});
  int heard = 0;
  auto runner = std::make_shared<ScriptRunner>(env_, scratch_.path());
  auto observed = FailureNotifier::observe(
      env_, [this](std::string_view name) { return service().findTask(name); }, runner,
      [&](const FinishedRun& run) { heard += run.task.Name == "Backup" ? 1 : 0; });
  RunEntry entry =
      makeRunEntry(env_.now(), Trigger::scheduled, RunOutcome::error, Duration::zero(), "kaputt\n");
  Result<> error = fail("exit status 1");
  platform::EnvironmentVariables nothingAdded;
  observed->runFinished(FinishedRun{named("Backup"), entry, nothingAdded, error, false});
  env_.advance(Duration::zero());
  EXPECT_EQ(heard, 0);
  EXPECT_TRUE(historyOf(named("Melden")).empty()) << "a retried attempt started on_failure";
  observed->runFinished(FinishedRun{named("Backup"), entry, nothingAdded, error, true});
  env_.advance(Duration::zero());
  EXPECT_EQ(heard, 1);
  EXPECT_EQ(historyOf(named("Melden")).size(), 1u);
}

// Web hooks hang on the same decision as on_failure: every counted outcome, successes too,
// reaches the outcome observer before the on_failure task is started.
TEST_F(FailureNotification, TellsTheOutcomeObserverOfEveryOutcomeBeforeTheNotifierStarts) {
  start(
      {task("Backup", failing("kaputt\n", "exit status 1"), "Melden"), task("Melden", notifier())});
  Lines heard;
  auto runner = std::make_shared<ScriptRunner>(env_, scratch_.path());
  auto observed = FailureNotifier::observe(
      env_, [this](std::string_view name) { return service().findTask(name); }, runner,
      [&](const FinishedRun& run) {
        heard.push_back(run.task.Name + (run.entry.success() ? " ok " : " failed ") +
                        (run.error ? "-" : run.error.error().message) +
                        " melden=" + std::to_string(historyOf(named("Melden")).size()));
      });
  EXPECT_FALSE(runner->run(named("Backup"), Trigger::manual));
  env_.advance(Duration::zero());
  EXPECT_TRUE(runner->run(named("Melden"), Trigger::manual));
  EXPECT_EQ(heard, (Lines{"Backup failed exit status 1 melden=0", "Melden ok - melden=1",
                          "Melden ok - melden=2"}));
}

TEST(FailureName, NamesEveryFailure) {
  EXPECT_EQ(failureName(RunOutcome::error), "error");
  EXPECT_EQ(failureName(RunOutcome::timeout), "timeout");
  EXPECT_EQ(failureName(RunOutcome::cancelled), "cancelled");
  EXPECT_EQ(failureName(RunOutcome::missing), "missing");
}

}  // namespace
}  // namespace planomat
