// The built program writing its audit log while clients keep changing state: killed at any
// moment (no save, no clean-up), it has lost no line of a request it answered, a line cut off
// by the kill breaks no reading, and after the next start /api/audit reads them all.

#define BOOST_PROCESS_USE_STD_FS 1

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json/parse.hpp>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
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
#include "support/wait.hpp"

namespace {

namespace bp = boost::process::v2;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using planomat::testing::LoopbackClient;
using planomat::testing::rawRequest;

constexpr std::string_view kAuthorization = "Basic YWRtaW46c2VjcmV0";  // admin:secret
constexpr std::string_view kSecret = "audit-kill-secret";
constexpr int kClients = 3;

std::string configFor(unsigned short port) {
  return R"({"listen": "127.0.0.1:)" + std::to_string(port) +
         R"(", "username": "admin", "password": "secret", "csrf_secret": ")" +
         std::string(kSecret) + R"(", "audit_log": "audit.jsonl"})";
}

// A toggle of a task that does not exist: answered 404 and audited with the name it asked for,
// so that each line tells which request it records; nothing else is written.
std::string toggle(std::string_view name) {
  std::string raw =
      rawRequest("POST", "/api/toggle?name=" + std::string(name) + "&enable=1", kAuthorization);
  return raw.insert(raw.size() - 2, "X-CSRF-Token: " + std::string(kSecret) + ":1\r\n");
}

// The "task" of each line that reads as a JSON object; `torn` counts the others.
std::multiset<std::string> recordedNames(std::string_view text, int& torn) {
  std::multiset<std::string> names;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    boost::system::error_code error;
    boost::json::value value = boost::json::parse(line, error);
    if (error || !value.is_object() || !value.as_object().contains("task")) {
      ++torn;
      continue;
    }
    names.insert(std::string(value.as_object().at("task").as_string()));
  }
  return names;
}

class AuditKill : public ::testing::Test {
 protected:
  // Starts the program and waits until it takes connections. A program that ends at once
  // found its port taken, as the tests beside it open connections of their own: it is started
  // again on another port.
  bp::process start(boost::asio::io_context& context) {
    for (int attempt = 1;; ++attempt) {
      port_ = planomat::testing::freePort();
      scratch_.writeText("tasks.json", configFor(port_));
      bp::process program(context, PLANOMAT_BINARY, std::vector<std::string>{},
                          bp::process_stdio{nullptr, nullptr, nullptr},
                          bp::process_start_dir(scratch_.directory()));
      boost::system::error_code error;
      bool serving = planomat::testing::waitUntil(
          [&] { return LoopbackClient(port_, 1s).connected() || !program.running(error); }, 10s,
          10ms);
      serving = serving && program.running(error);
      if (serving || attempt == 3) {
        EXPECT_TRUE(serving) << "the program took no connection";
        return program;
      }
    }
  }

  // Clients toggle until `answers` requests are answered, then wait `extra` and kill the
  // program while they go on.
  void toggleThenKill(int answers, std::chrono::milliseconds extra) {
    boost::asio::io_context context;
    bp::process program = start(context);
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        LoopbackClient client(port_, 5s);
        for (int i = 0;; ++i) {
          std::string name =
              "r" + std::to_string(round_) + "c" + std::to_string(c) + "n" + std::to_string(i);
          auto response = client.exchange(toggle(name));
          if (!response) return;  // the program is gone
          EXPECT_EQ(response.status, 404) << response.body;
          std::lock_guard lock(mutex_);
          answeredNames_.insert(name);
          ++answered;
        }
      });
    }
    bool enough = planomat::testing::waitUntil([&] { return answered >= answers; }, 20s, 2ms);
    std::this_thread::sleep_for(extra);
    boost::system::error_code ignored;
    program.terminate(ignored);  // SIGKILL or TerminateProcess
    program.wait(ignored);
    for (auto& client : clients) client.join();
    ++round_;
    ASSERT_TRUE(enough) << "only " << answered << " requests were answered";
  }

  // Every answered request has its line; at most the one line the kill cut off is torn.
  void expectNoAnsweredLineLost() {
    int torn = 0;
    std::multiset<std::string> recorded = recordedNames(scratch_.readText("audit.jsonl"), torn);
    EXPECT_LE(torn, round_);  // one cut-off line per kill at most
    std::lock_guard lock(mutex_);
    for (const std::string& name : answeredNames_) {
      EXPECT_EQ(recorded.count(name), 1u) << name;
    }
  }

  planomat::testing::ScratchDirectory scratch_{"planomat-audit"};
  unsigned short port_ = 0;
  int round_ = 0;
  std::mutex mutex_;
  std::set<std::string> answeredNames_;
};

TEST_F(AuditKill, KillWhileWritingLosesNoAnsweredLineAndTheLogStaysReadable) {
  std::mt19937 random(19);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    toggleThenKill(100, std::chrono::milliseconds(random() % 30));
    expectNoAnsweredLineLost();
  }
  // Started again, the program appends after whatever the kill left and reads back through
  // /api/audit every line of an answered request.
  boost::asio::io_context context;
  bp::process program = start(context);
  LoopbackClient client(port_, 10s);
  EXPECT_EQ(client.exchange(toggle("after")).status, 404);
  auto audit = client.exchange(rawRequest("GET", "/api/audit?limit=1000", kAuthorization));
  ASSERT_EQ(audit.status, 200) << audit.body;
  boost::system::error_code error;
  boost::json::value lines = boost::json::parse(audit.body, error);
  ASSERT_FALSE(error) << audit.body.substr(0, 200);
  ASSERT_TRUE(lines.is_array());
  std::multiset<std::string> read;
  for (const auto& line : lines.as_array()) {
    read.insert(std::string(line.as_object().at("task").as_string()));
  }
  ASSERT_LT(read.size(), 1000u) << "more lines than one read gives";
  EXPECT_EQ(read.count("after"), 1u);
  std::lock_guard lock(mutex_);
  for (const std::string& name : answeredNames_) EXPECT_EQ(read.count(name), 1u) << name;
  boost::system::error_code ignored;
  program.terminate(ignored);
  program.wait(ignored);
}

}  // namespace
