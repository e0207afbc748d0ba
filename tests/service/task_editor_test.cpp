// Editing, reloading and saving the task list while the service runs: a real tasks.json and
// history folder in a scratch directory, the manual clock, and runs the test holds at a gate.

#include "service/task_editor.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json_string.hpp"
#include "platform/platform.hpp"
#include "store/config_reader.hpp"
#include "store/history_store.hpp"
#include "support/manual_env.hpp"
#include "support/scratch_directory.hpp"
#include "support/test_service.hpp"

namespace planomat {
namespace {

namespace fs = std::filesystem;
using testing::Gate;
using testing::ManualEnv;
using testing::ProcessCall;

// The scripts lie beside tasks.json, the history files in "verlauf" below it.
std::string configText(const std::string& historyDir, const std::string& tasks) {
  std::string folder = historyDir.substr(0, platform::fileNameStart(historyDir));
  return R"({"username": "admin", "password": "pw", "csrf_secret": "geheim-geheim",
             "scripts_dir": )" +
         jsonString(folder) + R"(, "history_dir": )" + jsonString(historyDir) + R"(, "tasks": [)" +
         tasks + "]}";
}

const std::string kTwoTasks =
    R"({"name": "Backup", "path": "backup.ps1", "interval": "1h", "enabled": true},
       {"name": "Bericht", "path": "bericht.ps1"})";

TaskPtr entry(std::string_view json) {
  auto task = readTaskEntry(json);
  EXPECT_TRUE(task) << json << ": " << task.error().message;
  return task ? *task : nullptr;
}

class TaskEditing : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.scriptProcesses([this](const ProcessCall& call) -> Result<> {
      if (holdRuns_) gate_.pass();
      call.output.append("lief\n");
      return {};
    });
    for (const char* script : {"backup", "bericht", "neu", "anders", "b", "b2"}) {
      scratch_.writeText(std::string(script) + ".ps1", "");
    }
    start(kTwoTasks);
  }

  void start(const std::string& tasks) {
    scratch_.writeText("tasks.json", configText(historyDir(), tasks));
    file_.emplace(scratch_.path("tasks.json"), env_.configFiles());
    auto loaded = file_->loadConfig([](std::string_view) {});
    ASSERT_TRUE(loaded) << loaded.error().message;
    restoreHistories(*loaded, env_, [](std::string_view) {});
    service_.emplace(env_, std::move(*loaded), *file_);
    service_->scheduler.scheduleAtStartup(service_->registry->tasks());
  }

  std::string historyDir() const { return testing::utf8(scratch_.directory() / "verlauf"); }
  Service& service() { return *service_; }
  TaskPtr named(std::string_view name) { return service().findTask(name); }
  std::string savedFile() { return scratch_.readText("tasks.json"); }
  std::size_t historySize(std::string_view name) {
    History history = named(name)->history();
    return history ? history->size() : 0;
  }
  std::vector<std::string> filesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(scratch_.directory() / folder)) {
      names.push_back(item.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  std::vector<std::string> namesInOrder() {
    std::vector<std::string> names;
    for (const TaskPtr& task : service().registry->tasks()) names.push_back(task->Name);
    return names;
  }
  void runNow(std::string_view name) {
    ASSERT_TRUE(service().runner->run(*named(name), Trigger::manual));
  }

  ManualEnv env_;
  testing::ScratchDirectory scratch_{"edit-test"};
  Gate gate_;
  bool holdRuns_ = false;  // set before any run starts
  std::optional<ConfigFile> file_;
  std::optional<Service> service_;
};

struct RefusedCase {
  const char* what;
  const char* currentName;  // empty: a create
  const char* json;
  int status;
  const char* field;
};

class RefusedEdits : public TaskEditing, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedEdits, ChangeNothingAndSayWhichField) {
  const RefusedCase& c = GetParam();
  std::string before = savedFile();
  std::vector<std::string> namesBefore = namesInOrder();
  TaskPtr task = entry(c.json);
  ASSERT_TRUE(task);
  EditResult result = std::string_view(c.currentName).empty()
                          ? createTask(service(), task)
                          : updateTask(service(), c.currentName, task);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().status, c.status);
  EXPECT_EQ(result.error().field, c.field);
  EXPECT_FALSE(result.error().message.empty());
  EXPECT_EQ(savedFile(), before) << "a refused edit was saved";
  EXPECT_EQ(namesInOrder(), namesBefore);
  EXPECT_EQ(named("Backup")->Path, "backup.ps1");
  EXPECT_FALSE(task->retired());
}

INSTANTIATE_TEST_SUITE_P(
    TaskEditing, RefusedEdits,
    ::testing::Values(
        RefusedCase{"empty name", "", R"({"name": "", "path": "x.ps1"})", 400, "name"},
        RefusedCase{"duplicate name", "", R"({"name": "Bericht", "path": "x.ps1"})", 400, "name"},
        RefusedCase{"rename onto another", "Backup", R"({"name": "Bericht", "path": "x.ps1"})", 400,
                    "name"},
        RefusedCase{"control character", "", "{\"name\": \"a\\u0007b\", \"path\": \"x.ps1\"}", 400,
                    "name"},
        RefusedCase{"no path", "", R"({"name": "Neu"})", 400, "path"},
        RefusedCase{"path out of the folder", "", R"({"name": "Neu", "path": "../x.ps1"})", 400,
                    "path"},
        RefusedCase{"backslash path out", "", R"({"name": "Neu", "path": "a\\..\\..\\x.ps1"})", 400,
                    "path"},
        RefusedCase{"bad interval", "", R"({"name": "Neu", "path": "x.ps1", "interval": "oft"})",
                    400, "interval"},
        RefusedCase{"calendar that never matches", "",
                    R"({"name": "Neu", "path": "x.ps1", "interval": "0 0 30 2 *"})", 400,
                    "interval"},
        RefusedCase{"bad timeout", "", R"({"name": "Neu", "path": "x.ps1", "timeout": "lang"})",
                    400, "timeout"},
        RefusedCase{"unknown on_failure", "",
                    R"({"name": "Neu", "path": "x.ps1", "on_failure": "Niemand"})", 400,
                    "on_failure"},
        RefusedCase{"on_failure itself", "Backup",
                    R"({"name": "Backup", "path": "x.ps1", "on_failure": "Backup"})", 400,
                    "on_failure"},
        RefusedCase{"bad encoding", "",
                    R"({"name": "Neu", "path": "x.ps1", "output_encoding": "latin1"})", 400,
                    "output_encoding"},
        RefusedCase{"bad overlap", "", R"({"name": "Neu", "path": "x.ps1", "overlap": "oft"})", 400,
                    "overlap"},
        RefusedCase{"too many retries", "",
                    R"({"name": "Neu", "path": "x.ps1", "retries": {"count": 1000}})", 400,
                    "retries"},
        RefusedCase{"heartbeat address with a blank", "",
                    R"({"name": "Neu", "path": "x.ps1", "ping_url": "https://monitor/a b"})", 400,
                    "ping_url"},
        RefusedCase{"hook without an address", "",
                    R"({"name": "Neu", "path": "x.ps1", "notify": {"on": ["failure"]}})", 400,
                    "notify"},
        RefusedCase{"update of no task", "Niemand", R"({"name": "Neu", "path": "x.ps1"})", 404,
                    ""}),
    [](const auto& info) {
      std::string name;
      for (char c : std::string(info.param.what))
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

TEST(TaskEntry, ReadsTheKeysOfATaskInTheFileAndRefusesOthers) {
  auto task = readTaskEntry(
      R"({"NAME": "Neu", "path": "n.ps1", "interval": "5m", "enabled": true, "timeout": "1m",
          "on_failure": "Backup", "output_encoding": "oem"})");
  ASSERT_TRUE(task);
  EXPECT_EQ((*task)->Name, "Neu");
  EXPECT_EQ((*task)->schedule().interval, "5m");
  EXPECT_TRUE((*task)->schedule().enabled);
  EXPECT_EQ((*task)->OnFailure, "Backup");
  EXPECT_EQ((*task)->OutputEncoding, "oem");
  for (std::string_view faulty : {R"({"name": "a", "pfad": "x"})", R"([{"name": "a"}])",
                                  R"({"name": 3})", "", R"({"name": "a")"}) {
    EXPECT_FALSE(readTaskEntry(faulty)) << faulty;
  }
}

TEST_F(TaskEditing, CreateTakesEffectAtOnceAndIsSaved) {
  ASSERT_TRUE(createTask(service(), entry(R"({"name": "Neu", "path": "neu.ps1",
                                               "interval": "10m", "enabled": true})")));
  EXPECT_EQ(namesInOrder(), (std::vector<std::string>{"Backup", "Bericht", "Neu"}));
  EXPECT_TRUE(named("Neu")->snapshot(env_.now()).armed);
  auto saved = readConfig(savedFile());
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->Tasks->size(), 3u);
  EXPECT_EQ((*saved->Tasks)[2]->Name, "Neu");
  EXPECT_EQ((*saved->Tasks)[2]->schedule().interval, "10m");
}

TEST_F(TaskEditing, UpdateRearmsAndRenameKeepsTheHistoryAndItsFile) {
  runNow("Backup");
  runNow("Backup");
  ASSERT_TRUE(updateTask(service(), "Backup",
                         entry(R"({"name": "Sicherung", "path": "neu.ps1", "interval": "2h",
                                   "enabled": true})")));
  EXPECT_FALSE(named("Backup"));
  TaskPtr renamed = named("Sicherung");
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->Path, "neu.ps1");
  EXPECT_EQ(historySize("Sicherung"), 2u);
  EXPECT_EQ(renamed->snapshot(env_.now()).nextRun.mono - env_.now().mono, std::chrono::hours(2));
  EXPECT_EQ(filesIn("verlauf"), (std::vector<std::string>{"+bericht.jsonl", "+sicherung.jsonl"}));
  runNow("Sicherung");
  EXPECT_EQ(historySize("Sicherung"), 3u);
  // The file followed the rename: a restart reads all three runs back.
  auto stored = readHistoryFile(env_.historyFiles(),
                                platform::joinPath(historyDir(), "+sicherung.jsonl"), 200);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->newestFirst.size(), 3u);
  EXPECT_EQ(service().runMetrics->snapshot().count("Backup"), 0u);
  EXPECT_EQ(service().runMetrics->snapshot().count("Sicherung"), 1u);
}

TEST_F(TaskEditing, ARunInProgressFinishesIntoTheUpdatedTask) {
  holdRuns_ = true;
  TaskPtr old = named("Bericht");
  std::thread run([&] { (void)service().runner->run(*old, Trigger::manual); });
  ASSERT_TRUE(gate_.waitForArrivals(1));
  ASSERT_TRUE(
      updateTask(service(), "Bericht", entry(R"({"name": "Bericht", "path": "anders.ps1"})")));
  TaskPtr updated = named("Bericht");
  EXPECT_NE(updated, old);
  EXPECT_TRUE(updated->running()) << "the run in progress no longer shows";
  EXPECT_TRUE(updated->cancelHandle()) << "the run in progress can no longer be cancelled";
  EXPECT_FALSE(service().runner->run(*updated, Trigger::manual)) << "a second run began";
  gate_.open();
  run.join();
  EXPECT_FALSE(updated->running());
  EXPECT_EQ(historySize("Bericht"), 1u);
  EXPECT_FALSE(service().runner->run(*old, Trigger::manual)) << "the replaced task ran again";
}

TEST_F(TaskEditing, ARunRenamedMidwayCountsUnderTheNewName) {
  holdRuns_ = true;
  TaskPtr old = named("Bericht");
  std::thread run([&] { (void)service().runner->run(*old, Trigger::manual); });
  ASSERT_TRUE(gate_.waitForArrivals(1));
  ASSERT_TRUE(updateTask(service(), "Bericht", entry(R"({"name": "Report", "path": "b.ps1"})")));
  gate_.open();
  run.join();
  auto counts = service().runMetrics->snapshot();
  EXPECT_EQ(counts.count("Bericht"), 0u) << "the old name has a series again";
  EXPECT_EQ(counts.count("Report"), 1u);
  EXPECT_EQ(historySize("Report"), 1u);
}

TEST_F(TaskEditing, DeleteLetsARunFinishAndANewNamesakeStartsEmpty) {
  runNow("Bericht");
  holdRuns_ = true;
  TaskPtr old = named("Bericht");
  std::thread run([&] { (void)service().runner->run(*old, Trigger::manual); });
  ASSERT_TRUE(gate_.waitForArrivals(1));
  ASSERT_TRUE(deleteTask(service(), "Bericht"));
  EXPECT_FALSE(named("Bericht"));
  EXPECT_TRUE(old->running()) << "the delete ended the run";
  EXPECT_EQ(readConfig(savedFile())->Tasks->size(), 1u);
  gate_.open();
  run.join();
  holdRuns_ = false;
  // Both runs are kept in the file laid aside; the new task has a file of its own.
  std::vector<std::string> files = filesIn("verlauf");
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0], "+backup.jsonl");
  EXPECT_TRUE(files[1].starts_with("+bericht.jsonl.deleted-")) << files[1];
  auto stored =
      readHistoryFile(env_.historyFiles(), platform::joinPath(historyDir(), files[1]), 200);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->newestFirst.size(), 2u);
  EXPECT_EQ(service().runMetrics->snapshot().count("Bericht"), 0u) << "a deleted task counted";

  ASSERT_TRUE(createTask(service(), entry(R"({"name": "Bericht", "path": "b.ps1"})")));
  EXPECT_EQ(historySize("Bericht"), 0u);
  EXPECT_EQ(deleteTask(service(), "Niemand").error().status, 404);
}

TEST_F(TaskEditing, ReloadKeepsUnchangedTasksAndReplacesTheRest) {
  runNow("Backup");
  TaskPtr backup = named("Backup");
  TaskPtr bericht = named("Bericht");
  service().scheduler.setEnabled(backup, false);  // changed here, not in the file
  scratch_.writeText("tasks.json",
                     configText(historyDir(), R"({"name": "Backup", "path": "backup.ps1",
                                                  "interval": "1h", "enabled": true},
                                                 {"name": "Neu", "path": "neu.ps1"},
                                                 {"name": "Bericht", "path": "b2.ps1"})"));
  ASSERT_TRUE(reloadTasks(service()));
  EXPECT_EQ(named("Backup"), backup) << "an unchanged task was replaced";
  EXPECT_FALSE(backup->schedule().enabled) << "the change made while running was lost";
  EXPECT_EQ(historySize("Backup"), 1u);
  EXPECT_NE(named("Bericht"), bericht);
  EXPECT_EQ(named("Bericht")->Path, "b2.ps1");
  EXPECT_TRUE(bericht->retired());
  EXPECT_EQ(namesInOrder(), (std::vector<std::string>{"Backup", "Neu", "Bericht"}));

  scratch_.writeText("tasks.json", configText(historyDir(), R"({"name": "Nur"})"));
  auto refused = reloadTasks(service());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("Task ohne Name oder Path"), std::string::npos)
      << refused.error().message;
  EXPECT_EQ(namesInOrder(), (std::vector<std::string>{"Backup", "Neu", "Bericht"}));
  EXPECT_EQ(named("Backup"), backup);
}

TEST_F(TaskEditing, RemovedByReloadWhileRunningTheRunFinishes) {
  holdRuns_ = true;
  TaskPtr old = named("Bericht");
  std::thread run([&] { (void)service().runner->run(*old, Trigger::manual); });
  ASSERT_TRUE(gate_.waitForArrivals(1));
  scratch_.writeText("tasks.json",
                     configText(historyDir(), R"({"name": "Backup", "path": "backup.ps1",
                                                  "interval": "1h", "enabled": true})"));
  ASSERT_TRUE(reloadTasks(service()));
  EXPECT_FALSE(named("Bericht"));
  gate_.open();
  run.join();
  EXPECT_EQ(old->history()->size(), 1u);
}

TEST_F(TaskEditing, AHandEditIsTakenBeforeTheNextSave) {
  scratch_.writeText(
      "tasks.json",
      configText(historyDir(), kTwoTasks + R"(, {"name": "VonHand", "path": "h.ps1"})"));
  service().scheduler.setEnabled(named("Bericht"), true);
  service().persistOrLog();  // as the toggle request does
  auto saved = readConfig(savedFile());
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->Tasks->size(), 3u) << "the hand edit was overwritten";
  EXPECT_EQ((*saved->Tasks)[2]->Name, "VonHand");
  EXPECT_TRUE((*saved->Tasks)[1]->schedule().enabled) << "the toggle was lost";
  EXPECT_TRUE(named("VonHand"));
}

TEST_F(TaskEditing, AFaultyHandEditIsKeptBesideTheFile) {
  const std::string faulty = "{\"username\": \"admin\", \"tasks\": [ kaputt";
  scratch_.writeText("tasks.json", faulty);
  ASSERT_TRUE(createTask(service(), entry(R"({"name": "Neu", "path": "neu.ps1"})")));
  std::string kept;
  for (const auto& item : fs::directory_iterator(scratch_.directory())) {
    if (item.path().filename().string().starts_with("tasks.json.edited-")) {
      kept = testing::ScratchDirectory::readFile(item.path());
    }
  }
  EXPECT_EQ(kept, faulty);
  auto saved = readConfig(savedFile());
  ASSERT_TRUE(saved) << savedFile();
  EXPECT_EQ(saved->Tasks->size(), 3u);
}

}  // namespace
}  // namespace planomat
