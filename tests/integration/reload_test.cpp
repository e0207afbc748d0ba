// The built program reading tasks.json again while clients keep asking: every request is
// answered, and after the last reload the tasks are those of the file. On POSIX, SIGHUP does
// the same as POST /api/reload.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/free_port.hpp"
#include "support/loopback_client.hpp"
#include "support/running_program.hpp"
#include "support/scratch_directory.hpp"
#include "support/wait.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using planomat::testing::LoopbackClient;
using planomat::testing::rawRequest;

constexpr std::string_view kAuthorization = "Basic YWRtaW46c2VjcmV0";  // admin:secret
constexpr std::string_view kSecret = "reload-test-secret";

std::string configFor(unsigned short port, std::string_view tasks) {
  return R"({"listen": "127.0.0.1:)" + std::to_string(port) +
         R"(", "username": "admin", "password": "secret", "csrf_secret": ")" +
         std::string(kSecret) + R"(", "scripts_dir": "scripts", "tasks": [)" + std::string(tasks) +
         "]}";
}

std::string reload() {
  std::string raw = rawRequest("POST", "/api/reload", kAuthorization);
  return raw.insert(raw.size() - 2, "X-CSRF-Token: " + std::string(kSecret) + ":1\r\n");
}

class Reload : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = planomat::testing::freePort();
    write(R"({"name": "Fest", "path": "a.ps1"})");
    program_.emplace(scratch_.directory());
    ASSERT_TRUE(program_->waitForLine("Weboberfläche")) << program_->finish();
    // The line comes just before the listener opens.
    ASSERT_TRUE(planomat::testing::waitUntil(
        [this] { return LoopbackClient(port_, 1s).connected(); }, 10s, 10ms));
  }

  // Written beside the file and renamed over it, so that the program never reads half of it.
  void write(std::string_view tasks) {
    scratch_.writeText("next.json", configFor(port_, tasks));
    fs::rename(scratch_.directory() / "next.json", scratch_.directory() / "tasks.json");
  }

  int statusOf(LoopbackClient& client, std::string_view name) {
    return client.exchange(rawRequest("GET", "/api/logs?name=" + std::string(name), kAuthorization))
        .status;
  }

  planomat::testing::ScratchDirectory scratch_{"planomat-reload"};
  unsigned short port_ = 0;
  std::optional<planomat::testing::Program> program_;
};

TEST_F(Reload, AHundredReloadsUnderRequestLoadFailNoRequest) {
  constexpr int kReaders = 3;
  std::atomic<bool> done{false};
  std::atomic<int> answered{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      LoopbackClient client(port_, 10s);
      while (!done) {
        auto page =
            client.exchange(rawRequest("GET", r % 2 ? "/" : "/api/logs?name=Fest", kAuthorization));
        EXPECT_EQ(page.status, 200) << page.error << page.body.substr(0, 200);
        if (page.status != 200) return;
        ++answered;
      }
    });
  }
  LoopbackClient admin(port_, 10s);
  for (int i = 0; i < 100; ++i) {
    std::string changing =
        R"({"name": "Wechsel", "path": "w)" + std::to_string(i % 3) + R"(.ps1"})";
    write(R"({"name": "Fest", "path": "a.ps1"}, )" +
          (i % 2 ? changing : R"({"name": "Neu)" + std::to_string(i) + R"(", "path": "n.ps1"})"));
    auto answer = admin.exchange(reload());
    ASSERT_EQ(answer.status, 200) << i << ": " << answer.body;
  }
  done = true;
  for (auto& reader : readers) reader.join();
  EXPECT_GT(answered, 0);
  EXPECT_EQ(statusOf(admin, "Fest"), 200);
  // The last file had "Wechsel" and none of the "Neu" tasks.
  EXPECT_EQ(statusOf(admin, "Wechsel"), 200);
  EXPECT_EQ(statusOf(admin, "Neu98"), 404);
}

TEST_F(Reload, AFaultyFileChangesNothingAndSaysWhy) {
  write(R"({"name": "Fest"})");
  LoopbackClient admin(port_, 10s);
  auto answer = admin.exchange(reload());
  EXPECT_EQ(answer.status, 400);
  EXPECT_NE(answer.body.find("Task ohne Name oder Path"), std::string::npos) << answer.body;
  EXPECT_TRUE(program_->waitForLine("WARN: tasks.json nicht neu geladen: "));
  EXPECT_EQ(statusOf(admin, "Fest"), 200);
}

}  // namespace
