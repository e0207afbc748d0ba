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

#include "support/free_port.hpp"
#include "support/loopback_client.hpp"
#include "support/scratch_directory.hpp"
#include "support/session_end.hpp"
#include "support/wait.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace bp = boost::process::v2;
using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

constexpr auto kPatience = 10s;

using planomat::testing::freePort;

// Waits until the program takes connections on `port`.
bool acceptsWithinPatience(unsigned short port) {
  return planomat::testing::waitUntil(
      [port] { return planomat::testing::LoopbackClient(port).connected(); }, kPatience, 20ms);
}

std::string loopbackAddress(unsigned short port) { return "127.0.0.1:" + std::to_string(port); }

// The line that announces the web page for `listen`.
std::string startupLine(const std::string& listen) {
  return "Weboberfläche: http://" + listen + "  (Basic Auth aktiv)";
}

std::string configFor(const std::string& listen) {
  return R"({"listen": ")" + listen +
         R"(", "username": "admin", "password": "secret", "tasks": [)"
         R"({"name": "Backup", "path": "backup.ps1", "interval": "5m", "enabled": false}]})";
}

// The program started in `directory` with its standard error captured line by line.
class Program {
 public:
  explicit Program(const fs::path& directory)
      : errors_(context_),
        process_(context_, PLANOMAT_BINARY, std::vector<std::string>{},
                 bp::process_stdio{nullptr, nullptr, errors_}, bp::process_start_dir(directory)) {}

  ~Program() {
    if (!exitCode_) {
      boost::system::error_code ignored;
      process_.terminate(ignored);
      process_.wait(ignored);
    }
  }

  // Reads until some line contains `text`; false if the output ended or time ran out first.
  bool waitForLine(std::string_view text) {
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (output_.find(text) == std::string::npos) {
      if (!readMore(deadline)) return false;
    }
    return true;
  }

  void interrupt() { process_.interrupt(); }
  std::uint32_t id() const { return static_cast<std::uint32_t>(process_.id()); }
  void terminate() { process_.request_exit(); }

  // Reads standard error to its end and collects the exit status.
  int finish() {
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (readMore(deadline)) {
    }
    if (!ended_) return -1;
    exitCode_ = process_.wait();
    return *exitCode_;
  }

  std::vector<std::string> lines() const {
    std::vector<std::string> result;
    std::istringstream in(output_);
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
  }

  // The lines with their time prefix checked and removed.
  std::vector<std::string> messages() const {
    static const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    std::vector<std::string> result;
    for (const auto& line : lines()) {
      std::smatch stamp;
      bool stamped = std::regex_search(line, stamp, prefix);
      EXPECT_TRUE(stamped) << line;
      result.push_back(stamped ? stamp.suffix().str() : line);
    }
    return result;
  }

 private:
  bool readMore(std::chrono::steady_clock::time_point deadline) {
    if (ended_) return false;
    std::array<char, 4096> chunk;
    std::optional<boost::system::error_code> result;
    std::size_t got = 0;
    errors_.async_read_some(asio::buffer(chunk), [&](auto error, std::size_t count) {
      result = error;
      got = count;
    });
    context_.restart();
    context_.run_until(deadline);
    if (!result) {
      errors_.cancel();
      context_.restart();
      context_.run();
      return false;
    }
    output_.append(chunk.data(), got);
    if (*result) ended_ = true;
    return !ended_;
  }

  asio::io_context context_;
  asio::readable_pipe errors_;
  bp::process process_;
  std::string output_;
  bool ended_ = false;
  std::optional<int> exitCode_;
};

class StartupTest : public ::testing::Test {
 protected:
  fs::path config() const { return directory_ / "tasks.json"; }
  std::string readConfig() const { return scratch_.readText("tasks.json"); }
  void writeConfig(std::string_view text) const { scratch_.writeText("tasks.json", text); }

  // Starts the program, waits until it serves, sends the notification and lets it end.
  int serveThenStop(Program& program, unsigned short port, bool terminate = false) {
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
  const fs::path& directory_ = scratch_.directory();
};

TEST_F(StartupTest, MissingConfigurationIsOneFatalLine) {
  Program program(directory_);
  EXPECT_EQ(program.finish(), 1);
  auto messages = program.messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(messages[0].starts_with("tasks.json nicht gefunden: ")) << messages[0];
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
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], startupLine(listen));
  EXPECT_EQ(messages[1], "listen tcp " + listen + ": bind: address already in use");
  EXPECT_EQ(readConfig(), configFor(listen));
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
  fs::permissions(directory_, fs::perms::owner_read | fs::perms::owner_exec);
  std::error_code probeError;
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
  ASSERT_TRUE(program.waitForLine("Beende"));
  program.interrupt();
  EXPECT_EQ(program.finish(), 0);
  auto messages = program.messages();
  std::vector<std::string> expected{startupLine(listen), "Beende... speichere Konfiguration.",
                                    "Server gestoppt."};
  EXPECT_EQ(messages, expected);
}

}  // namespace
