// The built program posts a failing task's notification to the receiver on loopback: the
// configuration's keys, the start-up wiring and the platform's web client together.

#define BOOST_PROCESS_USE_STD_FS 1

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>

#include "platform/web_client.hpp"
#include "support/free_port.hpp"
#include "support/hook_receiver.hpp"
#include "support/running_program.hpp"
#include "support/scoped_environment.hpp"
#include "support/scratch_directory.hpp"
#include "support/wait.hpp"
#include "support/web_authority.hpp"

namespace planomat {
namespace {

using namespace std::chrono_literals;

TEST(NotificationProgram, PostsTheFailureOfAScheduledRunAndPingsItsStart) {
  testing::HookReceiver receiver;
  ASSERT_TRUE(receiver.ready()) << testing::HookReceiver::kMissing;
  testing::useStandInInterpreter();
  testing::ScratchDirectory scratch("planomat-notify");
  scratch.writeText("fail.ps1", "Write-Output 'kaputt'\nexit 3\n");
  // Where the client takes no CA file, the test CA has joined the system's store instead.
  std::string authority = testing::clientAuthority(receiver.authority());
  std::string caFile =
      authority.empty()
          ? ""
          : R"(, "notify_ca_file": )" + boost::json::serialize(boost::json::value(authority));
  scratch.writeText("tasks.json",
                    R"({"listen": "127.0.0.1:)" + std::to_string(testing::freePort()) +
                        R"(", "username": "admin", "password": "secret", "notify": {"url": )" +
                        boost::json::serialize(boost::json::value(receiver.https("/hook"))) + "}" +
                        caFile +
                        R"(, "tasks": [{"name": "Kaputt", "path": "fail.ps1", "interval": "1s", )"
                        R"("enabled": true, "ping_url": )" +
                        boost::json::serialize(boost::json::value(receiver.http("/puls"))) + "}]}");

  testing::Program program(scratch.directory());
  ASSERT_TRUE(program.waitForLine("Weboberfläche"));
  ASSERT_TRUE(testing::waitUntil(
      [&] {
        for (const auto& request : receiver.requests()) {
          if (request.path == "/hook") return true;
        }
        return false;
      },
      30s, 20ms));
  std::vector<std::string> paths;
  std::string document;
  for (const auto& request : receiver.requests()) {
    paths.push_back(request.method + " " + request.path);
    if (request.path == "/hook" && document.empty()) document = request.body;
  }
  EXPECT_EQ(paths.at(0), "GET /puls/start");
  auto posted = boost::json::parse(document).as_object();
  EXPECT_EQ(posted.at("task").as_string(), "Kaputt");
  EXPECT_EQ(posted.at("exit_code").as_int64(), 3);
  EXPECT_NE(std::string(posted.at("output").as_string()).find("kaputt"), std::string::npos);
  EXPECT_EQ(std::string(posted.at("host").as_string()), platform::hostName());
  // The plain heartbeat address is allowed, with a warning before the start-up line.
  bool warned = false;
  for (const auto& line : program.messages()) {
    warned =
        warned || line.find("\"ping_url\" geht unverschlüsselt (http://)") != std::string::npos;
  }
  EXPECT_TRUE(warned);
  // The program is ended by the kill of its destructor: the stop itself is tested elsewhere,
  // and Windows cannot be sent one from here.
}

}  // namespace
}  // namespace planomat
