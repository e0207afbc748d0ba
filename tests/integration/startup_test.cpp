// The built program in a scratch working directory: its log lines, exit statuses and what it
// leaves of tasks.json, from start-up to the stop on an interrupt or terminate notification.

#define BOOST_PROCESS_USE_STD_FS 1

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/readable_pipe.hpp>
// Process v2 with std::filesystem leans on these without including them.
#include <boost/optional.hpp>
#include <boost/type_traits/decay.hpp>
#include <boost/type_traits/is_convertible.hpp>

#include <boost/process/v2/process.hpp>
#include <boost/process/v2/start_dir.hpp>
#include <boost/process/v2/stdio.hpp>

#include "platform/platform.hpp"
#include "support/free_port.hpp"
#include "support/loopback_client.hpp"
#include "support/running_program.hpp"
#include "support/scoped_environment.hpp"
#include "support/scratch_directory.hpp"
#include "support/session_end.hpp"
#include "support/wait.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace bp = boost::process::v2;
using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

// Bounds each single wait, not a whole test: waitForLine, acceptsWithinPatience and finish each
// start a fresh ten seconds, so a test that calls several of them can run longer before it fails.
constexpr auto kPatience = 10s;

using planomat::testing::freePort;
using planomat::testing::Program;

// Waits until the program takes connections on `port`.
bool acceptsWithinPatience(unsigned short port) {
  // Each probe makes a new client that is gone again when the lambda returns, so no connection
  // from here stays open into the stop that usually follows.
  return planomat::testing::waitUntil(
      [port] { return planomat::testing::LoopbackClient(port).connected(); }, kPatience, 20ms);
}

std::string loopbackAddress(unsigned short port) { return "127.0.0.1:" + std::to_string(port); }

// The line that announces the web page for `listen`.
std::string startupLine(const std::string& listen) {
  return "Weboberfläche: http://" + listen + "  (Basic Auth aktiv)";
}

std::string configFor(const std::string& listen) {
  // `listen` is pasted in unescaped, so it must hold no quote or backslash. The text has no
  // csrf_secret, which is how a test can tell a file the program rewrote from the one written
  // here.
  return R"({"listen": ")" + listen +
         R"(", "username": "admin", "password": "secret", "tasks": [)"
         R"({"name": "Backup", "path": "backup.ps1", "interval": "5m", "enabled": false}]})";
}

class StartupTest : public ::testing::Test {
 protected:
  // The program finds an interpreter, so that its lines are those of start-up and stop alone.
  void SetUp() override { planomat::testing::useStandInInterpreter(); }

  fs::path config() const { return directory_ / "tasks.json"; }
  std::string readConfig() const { return scratch_.readText("tasks.json"); }
  void writeConfig(std::string_view text) const { scratch_.writeText("tasks.json", text); }

  // Starts the program, waits until it serves, sends the notification and lets it end.
  int serveThenStop(Program& program, unsigned short port, bool terminate = false) {
    // EXPECT rather than ASSERT, which cannot be used in a function that returns a value. After a
    // failure the stop is still sent and the status still collected.
    EXPECT_TRUE(program.waitForLine("Weboberfläche"));
    EXPECT_TRUE(acceptsWithinPatience(port)) << "the program took no connection";
    if (terminate) {
      program.terminate();
    } else {
      program.interrupt();
    }
    return program.finish();
  }

  // Its removal gives back the owner's rights a test takes away.
  planomat::testing::ScratchDirectory scratch_{"planomat-startup"};
  // Bound to the member above, so it must stay declared after scratch_.
  const fs::path& directory_ = scratch_.directory();
};

TEST_F(StartupTest, MissingConfigurationIsOneFatalLine) {
  Program program(directory_);
  EXPECT_EQ(program.finish(), 1);
  auto messages = program.messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(messages[0].starts_with("tasks.json nicht gefunden: ")) << messages[0];
  // The failed start must not leave a default configuration behind.
  EXPECT_FALSE(fs::exists(config()));
}

TEST_F(StartupTest, UnacceptableConfigurationIsFatal) {
  struct Case {
    const char* name;
    std::string text;
    std::string message;  // the expected line, or its beginning when it ends in ": "
  };
  const Case cases[] = {
      {"empty file", "", "tasks.json fehlerhaft: EOF"},
      {"cut off", R"({"listen": ")", "tasks.json fehlerhaft: unexpected EOF"},
      {"unknown key", R"({"task": []})", "tasks.json fehlerhaft: "},
      {"interval as number", R"({"tasks": [{"name": "a", "path": "a.ps1", "interval": 5}]})",
       "tasks.json fehlerhaft: "},
      {"no password", R"({"username": "admin"})",
       "Bitte Username/Password in tasks.json setzen (Basic Auth)."},
      {"58,000 levels deep", std::string(58000, '['),
       "tasks.json fehlerhaft: exceeded max depth (line 1, column 10001)"},
      {"account of an unknown role",
       R"({"username": "admin", "password": "secret", "users": [)"
       R"({"name": "anna", "password": "geheim", "role": "boss"}]})",
       "tasks.json fehlerhaft: users[0]: unbekannte Rolle \"boss\" (viewer, operator oder "
       "admin)"},
      {"variable name with an equals sign",
       R"({"username": "admin", "password": "secret", "tasks": [)"
       R"({"name": "Sicherung", "path": "a.ps1", "environment": {"A=B": "1"}}]})",
       "tasks.json fehlerhaft: Task \"Sicherung\": \"environment\": \"A=B\" taugt nicht als "
       "Variable (der Name ist leer oder enthält \"=\" oder ein Nullzeichen, oder der Wert "
       "enthält ein Nullzeichen)"},
      {"heartbeat address with a blank",
       R"({"username": "admin", "password": "secret", "tasks": [)"
       R"({"name": "a", "path": "a.ps1", "ping_url": "https://monitor/a b"}]})",
       "tasks.json fehlerhaft: Task \"a\": \"ping_url\" enthält Leerzeichen oder "
       "Steuerzeichen"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeConfig(c.text);
    Program program(directory_);
    EXPECT_EQ(program.finish(), 1);
    auto messages = program.messages();
    ASSERT_EQ(messages.size(), 1u);
    if (c.message.ends_with(": ")) {
      EXPECT_TRUE(messages[0].starts_with(c.message)) << messages[0];
    } else {
      EXPECT_EQ(messages[0], c.message);
    }
    EXPECT_EQ(readConfig(), c.text);
  }
}

TEST_F(StartupTest, ConfigurationThatIsADirectoryIsFaulty) {
  fs::create_directory(config());
  Program program(directory_);
  EXPECT_EQ(program.finish(), 1);
  EXPECT_EQ(program.messages(),
            std::vector<std::string>{"tasks.json fehlerhaft: read tasks.json: is a directory"});
  EXPECT_TRUE(fs::is_directory(config()));
}

TEST_F(StartupTest, AddressInUseFollowsTheStartupLine) {
  asio::io_context context;
  tcp::acceptor taken(context, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::string listen = loopbackAddress(taken.local_endpoint().port());
  writeConfig(configFor(listen));
  Program program(directory_);
  EXPECT_EQ(program.finish(), 1);
  auto messages = program.messages();
  ASSERT_EQ(messages.size(), 2u) << ::testing::PrintToString(messages);
  EXPECT_EQ(messages[0], startupLine(listen));
  EXPECT_EQ(messages[1], "listen tcp " + listen + ": bind: address already in use");
  EXPECT_EQ(readConfig(), configFor(listen));
}

TEST_F(StartupTest, MissingInterpreterIsOneWarningBeforeTheStartupLine) {
  if (fs::exists(planomat::platform::interpreterFallback())) {
    GTEST_SKIP() << "an interpreter is installed at the fallback path";
  }
  auto port = freePort();
  std::string listen = loopbackAddress(port);
  writeConfig(configFor(listen));
  scratch_.writeText("leer/.keep", "");
  std::optional<Program> program;
  {
    // Only the start reads the PATH; the program keeps what it was given.
    planomat::testing::ScopedEnvironment path("PATH", (directory_ / "leer").string());
    program.emplace(directory_);
  }
  ASSERT_TRUE(program->waitForLine("Weboberfläche"));
  auto messages = program->messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_TRUE(messages[0].starts_with("WARN: Kein PowerShell gefunden (weder ")) << messages[0];
  EXPECT_NE(messages[0].find(planomat::platform::interpreterFallback()), std::string::npos);
  EXPECT_NE(messages[0].find("installieren: "), std::string::npos) << messages[0];
  EXPECT_EQ(messages[1], startupLine(listen));
}

TEST_F(StartupTest, StopNotificationSavesAndEndsWithStatusZero) {
  struct Case {
    const char* name;
    bool terminate;
    bool emptyHost;
  };
  const Case cases[] = {
      {"interrupt", false, false},
      {"terminate", true, false},
      {"interrupt, all interfaces", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto port = freePort();
    // An empty host gives ":" and the port, and the announced address repeats it unchanged; the
    // probe still connects over loopback.
    std::string listen = c.emptyHost ? ":" + std::to_string(port) : loopbackAddress(port);
    writeConfig(configFor(listen));
    Program program(directory_);
    EXPECT_EQ(serveThenStop(program, port, c.terminate), 0);
    auto messages = program.messages();
    std::vector<std::string> expected{startupLine(listen), "Beende... speichere Konfiguration.",
                                      "Server gestoppt."};
    EXPECT_EQ(messages, expected);
    auto saved = readConfig();
    EXPECT_NE(saved, configFor(listen));  // rewritten in its own layout, with a secret
    EXPECT_NE(saved.find("\"csrf_secret\""), std::string::npos);
  }
}

// A program with a window hears of a log-off or shut-down there, not as a console event; it
// stops as in order as on Ctrl+C.
TEST_F(StartupTest, EndOfTheSessionSavesAndEndsWithStatusZero) {
  auto port = freePort();
  std::string listen = loopbackAddress(port);
  writeConfig(configFor(listen));
  Program program(directory_);
  ASSERT_TRUE(program.waitForLine("Weboberfläche"));
  ASSERT_TRUE(acceptsWithinPatience(port)) << "the program took no connection";
  if (std::string refused = planomat::testing::endSessionOf(program.id()); !refused.empty()) {
    GTEST_SKIP() << refused;
  }
  EXPECT_EQ(program.finish(), 0);
  std::vector<std::string> expected{startupLine(listen), "Beende... speichere Konfiguration.",
                                    "Server gestoppt."};
  EXPECT_EQ(program.messages(), expected);
  EXPECT_NE(readConfig().find("\"csrf_secret\""), std::string::npos);
}

TEST_F(StartupTest, FailedSaveAtStopIsWarnedAndLeavesTheFile) {
  auto port = freePort();
  std::string listen = loopbackAddress(port);
  writeConfig(configFor(listen));
  // Without the write right no new file can be made in the directory, while tasks.json can still
  // be read for the start.
  fs::permissions(directory_, fs::perms::owner_read | fs::perms::owner_exec);
  std::error_code probeError;
  // Success here shows that the missing right does not bind this user, as with root.
  fs::create_directory(directory_ / "probe", probeError);
  if (!probeError) {
    // Privileged enough to write anyway: block the temporary file instead.
    fs::remove(directory_ / "probe");
    fs::permissions(directory_, fs::perms::owner_all);
    fs::create_directory(directory_ / ".tasks.json.tmp");
  }
  Program program(directory_);
  EXPECT_EQ(serveThenStop(program, port), 0);
  auto messages = program.messages();
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[1], "Beende... speichere Konfiguration.");
  // Only the beginning is compared, because the cause differs between the two ways of blocking the
  // save.
  EXPECT_TRUE(messages[2].starts_with("WARN: Konnte tasks.json nicht speichern: ")) << messages[2];
  EXPECT_EQ(messages[3], "Server gestoppt.");
  EXPECT_EQ(readConfig(), configFor(listen));
}

TEST_F(StartupTest, SecondInterruptDuringTheStopChangesNothing) {
  auto port = freePort();
  std::string listen = loopbackAddress(port);
  writeConfig(configFor(listen));
  Program program(directory_);
  ASSERT_TRUE(program.waitForLine("Weboberfläche"));
  ASSERT_TRUE(acceptsWithinPatience(port)) << "the program took no connection";
  program.interrupt();
  // Waiting for this line makes sure the second interrupt arrives once the stop has begun, not
  // together with the first.
  ASSERT_TRUE(program.waitForLine("Beende"));
  // The child has not been waited for yet, so its process id is still valid even if it has already
  // exited.
  program.interrupt();
  EXPECT_EQ(program.finish(), 0);
  auto messages = program.messages();
  std::vector<std::string> expected{startupLine(listen), "Beende... speichere Konfiguration.",
                                    "Server gestoppt."};
  EXPECT_EQ(messages, expected);
}

}  // namespace
