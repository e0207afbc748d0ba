// The editing routes as a client meets them: roles and page token, JSON and form bodies, the
// field named in a refusal, the reload's answer and the schedule preview.

#include "web/task_edit_api.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "access/crypto.hpp"
#include "service/service.hpp"
#include "store/config_reader.hpp"
#include "support/fake_http.hpp"
#include "support/manual_env.hpp"
#include "support/scratch_directory.hpp"
#include "support/test_service.hpp"
#include "web/guards.hpp"
#include "web/router.hpp"

namespace planomat {
namespace {

namespace json = boost::json;
using testing::FakeRequest;
using testing::RecordingResponse;

const testing::TestCredentials kCredentials;
constexpr std::string_view kFormType = "application/x-www-form-urlencoded";
constexpr std::string_view kJsonType = "application/json";

class TaskEditRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::TestSetup setup{.credentials = kCredentials,
                             .tasks = std::vector<TaskPtr>{testing::makeTask("A", "a.ps1", "5m")},
                             .scriptsDir = "",
                             .configPath = scratch_.path("tasks.json"),
                             .env = &env_};
    LoadedConfig loaded = testing::testConfig(setup);
    loaded.config.Tokens =
        std::vector<access::Entry>{{"leser", access::toHex(access::sha256("tv")), "viewer"},
                                   {"bot", access::toHex(access::sha256("to")), "operator"},
                                   {"chef", access::toHex(access::sha256("ta")), "admin"}};
    file_.emplace(setup.configPath, env_.configFiles());
    service_.emplace(env_, std::move(loaded), *file_);
    router_ = buildRouter(*service_);
  }

  // A POST as the seed admin with the page token, or with a token's Bearer credentials.
  RecordingResponse post(std::string target, std::string body = {},
                         std::string_view type = kFormType,
                         std::optional<std::string> bearer = std::nullopt) {
    FakeRequest request("POST", std::move(target), std::move(body));
    request.from("127.0.0.1").header("Content-Type", type);
    if (bearer) {
      request.header("Authorization", "Bearer " + *bearer);
    } else {
      request.header("Authorization", kCredentials.authorization())
          .header("X-CSRF-Token", kCredentials.token());
    }
    RecordingResponse response;
    router_(response, request);
    return response;
  }

  RecordingResponse get(std::string target) {
    FakeRequest request("GET", std::move(target));
    request.from("127.0.0.1").header("Authorization", kCredentials.authorization());
    RecordingResponse response;
    router_(response, request);
    return response;
  }

  std::vector<std::string> names() {
    std::vector<std::string> list;
    for (const TaskPtr& task : service_->registry->tasks()) list.push_back(task->Name);
    return list;
  }

  testing::ManualEnv env_;
  testing::ScratchDirectory scratch_{"edit-routes"};
  std::optional<ConfigFile> file_;
  std::optional<Service> service_;
  http::Handler router_;
};

TEST_F(TaskEditRoutes, OnlyAnAdminEditsAndReloads) {
  const std::string body = R"({"name": "B", "path": "b.ps1"})";
  for (const char* target : {"/api/tasks/create", "/api/tasks/update?task=A",
                             "/api/tasks/delete?name=A", "/api/reload"}) {
    EXPECT_EQ(post(target, body, kJsonType, "tv").status, 403) << target;
    EXPECT_EQ(post(target, body, kJsonType, "to").status, 403) << target;
    FakeRequest withoutToken("POST", target, body);
    withoutToken.header("Authorization", kCredentials.authorization());
    RecordingResponse refused;
    router_(refused, withoutToken);
    EXPECT_EQ(refused.status, 403) << target << ": taken without the page token";
    EXPECT_EQ(get(target).status, 405) << target;
  }
  EXPECT_EQ(names(), std::vector<std::string>{"A"});
  EXPECT_EQ(post("/api/tasks/create", body, kJsonType, "ta").status, 200);
  EXPECT_EQ(names(), (std::vector<std::string>{"A", "B"}));
}

TEST_F(TaskEditRoutes, CreatesFromAJsonEntryOrFromTheFormAndSaves) {
  RecordingResponse byJson = post("/api/tasks/create",
                                  R"({"name": "J", "path": "j.ps1", "interval": "0 2 * * *",
                                      "enabled": true, "output_encoding": "utf-8"})",
                                  kJsonType);
  EXPECT_EQ(byJson.status, 200) << byJson.body;
  EXPECT_EQ(byJson.body, "OK");
  RecordingResponse byForm = post("/api/tasks/create",
                                  "name=F&path=f.ps1&interval=+10m+&timeout=1m&enabled=on&"
                                  "on_failure=J");
  EXPECT_EQ(byForm.status, 200) << byForm.body;
  TaskPtr fromForm = service_->findTask("F");
  ASSERT_TRUE(fromForm);
  EXPECT_EQ(fromForm->schedule().interval, "10m");
  EXPECT_TRUE(fromForm->schedule().enabled);
  EXPECT_EQ(fromForm->Timeout, "1m");
  EXPECT_EQ(fromForm->OnFailure, "J");
  auto saved = readConfig(scratch_.readText("tasks.json"));
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->Tasks->size(), 3u);
  EXPECT_EQ((*saved->Tasks)[1]->OutputEncoding, "utf-8");
}

TEST_F(TaskEditRoutes, ARefusalNamesItsFieldAndChangesNothing) {
  struct Case {
    std::string target, body;
    std::string_view type;
    int status;
    std::optional<std::string> field;
  };
  const Case cases[] = {
      {"/api/tasks/create", "name=A&path=x.ps1", kFormType, 400, "name"},
      {"/api/tasks/create", "name=N&path=x.ps1&interval=manchmal", kFormType, 400, "interval"},
      {"/api/tasks/create", R"({"name": "N", "pfad": "x.ps1"})", kJsonType, 400, std::nullopt},
      {"/api/tasks/create", R"({"name": "N", "path": 5})", kJsonType, 400, std::nullopt},
      {"/api/tasks/create", std::string(300 * 1024, ' '), kJsonType, 413, std::nullopt},
      {"/api/tasks/update?task=Z", "name=N&path=x.ps1", kFormType, 404, std::nullopt},
      {"/api/tasks/delete?name=Z", "", kFormType, 404, std::nullopt},
  };
  for (const Case& c : cases) {
    RecordingResponse response = post(c.target, c.body, c.type);
    EXPECT_EQ(response.status, c.status) << c.body.substr(0, 60) << ": " << response.body;
    auto field = response.finalHeaders().get("X-Error-Field");
    EXPECT_EQ(field ? std::optional<std::string>(*field) : std::nullopt, c.field)
        << c.body.substr(0, 60);
    EXPECT_TRUE(response.body.ends_with("\n"));
  }
  EXPECT_EQ(names(), std::vector<std::string>{"A"});
  EXPECT_FALSE(std::filesystem::exists(scratch_.directory() / "tasks.json"))
      << "a refused edit was saved";
}

TEST_F(TaskEditRoutes, UpdatesByTheCurrentNameAndDeletes) {
  RecordingResponse renamed =
      post("/api/tasks/update?task=A", R"({"name": "A2", "path": "a2.ps1"})", kJsonType);
  EXPECT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(names(), std::vector<std::string>{"A2"});
  EXPECT_EQ(service_->findTask("A2")->Path, "a2.ps1");
  EXPECT_EQ(post("/api/tasks/delete", "name=A2").status, 200);
  EXPECT_TRUE(names().empty());
  auto saved = readConfig(scratch_.readText("tasks.json"));
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->Tasks->empty());
}

TEST_F(TaskEditRoutes, AFormUpdateKeepsTheKeysTheFormDoesNotShow) {
  ASSERT_EQ(post("/api/tasks/update?task=A",
                 R"({"name": "A", "path": "a.ps1", "interval": "5m", "output_encoding": "oem",
                     "timeout": "1m", "arguments": ["-Modus", "Voll"], "success_codes": [0, 1]})",
                 kJsonType)
                .status,
            200);
  RecordingResponse response = post("/api/tasks/update?task=A", "name=A&path=b.ps1&timeout=");
  EXPECT_EQ(response.status, 200) << response.body;
  TaskPtr task = service_->findTask("A");
  EXPECT_EQ(task->Path, "b.ps1");
  EXPECT_EQ(task->OutputEncoding, "oem") << "a key the form does not show was dropped";
  EXPECT_EQ(task->Run.Arguments, (std::vector<std::string>{"-Modus", "Voll"}));
  EXPECT_EQ(task->Run.SuccessCodes.size(), 2u) << "the run settings were dropped";
  EXPECT_EQ(task->Timeout, "") << "an emptied field was kept";
  EXPECT_EQ(task->schedule().interval, "5m");
}

TEST_F(TaskEditRoutes, AReloadOfAFaultyFileAnswersWhy) {
  scratch_.writeText("tasks.json",
                     R"({"username": "admin", "password": "pw", "tasks": [{"name": 1}]})");
  RecordingResponse response = post("/api/reload");
  EXPECT_EQ(response.status, 400);
  EXPECT_NE(response.body.find("fehlerhaft"), std::string::npos) << response.body;
  EXPECT_EQ(names(), std::vector<std::string>{"A"});

  scratch_.writeText("tasks.json", R"({"username": "admin", "password": "pw",
                                       "tasks": [{"name": "R", "path": "r.ps1"}]})");
  EXPECT_EQ(post("/api/reload").status, 200);
  EXPECT_EQ(names(), std::vector<std::string>{"R"});
}

TEST_F(TaskEditRoutes, AReloadTakesChangedAccountsAndTokensAtOnce) {
  EXPECT_EQ(post("/api/tasks/create", R"({"name": "B", "path": "b.ps1"})", kJsonType, "ta").status,
            200);
  scratch_.writeText("tasks.json", R"({"username": "admin", "password": "s3cret",
                                       "tasks": [{"name": "A", "path": "a.ps1"}],
                                       "tokens": [{"name": "neu", "sha256": ")" +
                                       access::toHex(access::sha256("tn")) +
                                       R"(", "role": "admin"}]})");
  ASSERT_EQ(post("/api/reload").status, 200);
  EXPECT_EQ(post("/api/tasks/create", R"({"name": "C", "path": "c.ps1"})", kJsonType, "ta").status,
            401)
      << "a token removed from the file still works";
  EXPECT_EQ(post("/api/tasks/create", R"({"name": "C", "path": "c.ps1"})", kJsonType, "tn").status,
            200)
      << "a token added to the file does not work";
}

TEST_F(TaskEditRoutes, PreviewsTheNextThreeRunsOrSaysThatNoneComes) {
  struct Case {
    const char* query;
    bool valid;
    std::size_t runs;
  };
  const Case cases[] = {
      {"0+2+*+*+*", true, 3}, {"5m", true, 3}, {"%40weekly", true, 3}, {"0+0+30+2+*", false, 0},
      {"oft", false, 0},      {"", true, 0},   {"0", true, 0},
  };
  for (const Case& c : cases) {
    RecordingResponse response = get(std::string("/api/schedule-preview?interval=") + c.query);
    EXPECT_EQ(response.status, 200) << c.query;
    EXPECT_EQ(response.finalHeaders().get("Content-Type"), "application/json; charset=utf-8");
    json::object document = json::parse(response.body).as_object();
    EXPECT_EQ(document.at("valid").as_bool(), c.valid) << c.query;
    if (c.valid) {
      EXPECT_EQ(document.at("next").as_array().size(), c.runs) << c.query;
    } else {
      EXPECT_EQ(document.at("message").as_string(), "Kein gültiger Zeitplan") << c.query;
    }
  }
  // Each run after the one before, a day apart for the nightly text.
  json::object nightly =
      json::parse(get("/api/schedule-preview?interval=0+2+*+*+*").body).as_object();
  const json::array& next = nightly.at("next").as_array();
  EXPECT_LT(next[0].as_string(), next[1].as_string());
  EXPECT_LT(next[1].as_string(), next[2].as_string());
  EXPECT_TRUE(std::string(next[0].as_string()).ends_with("02:00:00")) << next[0].as_string();
}

}  // namespace
}  // namespace planomat
