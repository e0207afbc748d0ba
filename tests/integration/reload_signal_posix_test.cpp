// SIGHUP makes the built program read tasks.json again, and no longer ends it.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/free_port.hpp"
#include "support/loopback_client.hpp"
#include "support/running_program.hpp"
#include "support/scratch_directory.hpp"
#include "support/wait.hpp"

namespace {

using namespace std::chrono_literals;
using planomat::testing::LoopbackClient;
using planomat::testing::rawRequest;

constexpr std::string_view kAuthorization = "Basic YWRtaW46c2VjcmV0";  // admin:secret

std::string configFor(unsigned short port, std::string_view tasks) {
  return R"({"listen": "127.0.0.1:)" + std::to_string(port) +
         R"(", "username": "admin", "password": "secret", "tasks": [)" + std::string(tasks) + "]}";
}

TEST(ReloadSignal, SighupReadsTheFileAgainAndAFaultyOneChangesNothing) {
  planomat::testing::ScratchDirectory scratch("planomat-sighup");
  unsigned short port = planomat::testing::freePort();
  scratch.writeText("tasks.json", configFor(port, R"({"name": "Alt", "path": "a.ps1"})"));
  planomat::testing::Program program(scratch.directory());
  ASSERT_TRUE(program.waitForLine("Weboberfläche")) << program.finish();
  ASSERT_TRUE(planomat::testing::waitUntil([port] { return LoopbackClient(port, 1s).connected(); },
                                           10s, 10ms));
  auto status = [port](std::string_view name) {
    LoopbackClient client(port, 10s);
    return client.exchange(rawRequest("GET", "/api/logs?name=" + std::string(name), kAuthorization))
        .status;
  };

  scratch.writeText("tasks.json", configFor(port, R"({"name": "Neu", "path": "n.ps1"})"));
  ASSERT_EQ(::kill(static_cast<pid_t>(program.id()), SIGHUP), 0);
  ASSERT_TRUE(program.waitForLine("tasks.json neu geladen: 1 neu, 0 geändert, 1 entfernt"));
  EXPECT_EQ(status("Neu"), 200);
  EXPECT_EQ(status("Alt"), 404);

  scratch.writeText("tasks.json", "{\"tasks\": [");
  ASSERT_EQ(::kill(static_cast<pid_t>(program.id()), SIGHUP), 0);
  ASSERT_TRUE(program.waitForLine("WARN: tasks.json nicht neu geladen: "));
  EXPECT_EQ(status("Neu"), 200);
}

}  // namespace
