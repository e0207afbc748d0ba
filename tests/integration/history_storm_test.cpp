// The built program keeping run histories in a folder: killed at any moment during a storm of
// runs, it leaves every history file readable, and the next start picks them up.

#define BOOST_PROCESS_USE_STD_FS 1

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <random>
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

#include "store/history_file_name.hpp"
#include "store/history_line.hpp"
#include "support/child_processes.hpp"
#include "support/scoped_environment.hpp"
#include "support/scratch_directory.hpp"
#include "support/wait.hpp"

namespace {

namespace bp = boost::process::v2;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kTasks = 8;

std::string taskName(int i) { return "Sturm " + std::to_string(i) + (i % 2 ? "A" : "a"); }

// Tasks that run every 10 ms, half of them failing, each with a few KiB of output.
std::string stormConfig() {
  std::string tasks;
  for (int i = 0; i < kTasks; ++i) {
    if (!tasks.empty()) tasks += ",";
    tasks += R"({"name": ")" + taskName(i) + R"(", "path": ")" + (i % 2 ? "fail.ps1" : "ok.ps1") +
             R"(", "interval": "10ms", "enabled": true})";
  }
  return R"({"listen": "127.0.0.1:0", "username": "admin", "password": "secret",)"
         R"( "history_dir": "verlauf", "tasks": [)" +
         tasks + "]}";
}

class HistoryStorm : public ::testing::Test {
 protected:
  void SetUp() override {
    planomat::testing::useStandInInterpreter();
    scratch_.writeText("tasks.json", stormConfig());
    scratch_.writeText("ok.ps1", "[Console]::Out.Write('o' * 3000)\nWrite-Output 'fertig'\n");
    scratch_.writeText("fail.ps1", "[Console]::Out.Write('<f>' * 700)\nexit 3\n");
  }

  std::string historyText(int i) const {
    return scratch_.readText("verlauf/" + planomat::historyFileName(taskName(i)));
  }

  std::size_t completeLines(int i) const {
    std::string text = historyText(i);
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }

  // Every line that was written whole reads back as an entry; what follows the last line
  // feed, if anything, is the one line cut off by the kill.
  void expectEveryCompleteLineReadable(int i) const {
    std::string text = historyText(i);
    std::size_t lines = 0;
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
         start = end + 1) {
      ++lines;
      EXPECT_TRUE(planomat::parseHistoryLine(std::string_view(text).substr(start, end - start)))
          << taskName(i) << " line " << lines;
    }
    EXPECT_LE(lines, 400u);
  }

  // Starts the program and kills it once every task has recorded `runs` more entries.
  void runThenKill(std::size_t runs, std::chrono::milliseconds extra) {
    std::vector<std::size_t> before;
    for (int i = 0; i < kTasks; ++i) before.push_back(completeLines(i));
    boost::asio::io_context context;
    bp::process program(context, PLANOMAT_BINARY, std::vector<std::string>{},
                        bp::process_stdio{nullptr, nullptr, nullptr},
                        bp::process_start_dir(scratch_.directory()));
    bool stormed = planomat::testing::waitUntil(
        [&] {
          for (int i = 0; i < kTasks; ++i) {
            if (completeLines(i) < std::min<std::size_t>(before[i] + runs, 400)) return false;
          }
          return true;
        },
        30s, 10ms);
    std::this_thread::sleep_for(extra);
    auto id = static_cast<std::uint32_t>(program.id());
    boost::system::error_code ignored;
    program.terminate(ignored);  // SIGKILL or TerminateProcess: no save, no clean-up
    program.wait(ignored);
    // The scripts it was running end on their own within moments, as after any kill; one that
    // the kill caught in the middle of its start must not be left suspended for ever.
    std::optional<std::vector<std::uint32_t>> left;
    bool ended = planomat::testing::waitUntil(
        [&] {
          left = planomat::testing::runningChildrenOf(id);
          return !left || left->empty();
        },
        30s, 50ms);  // under Wine on two busy cores a script's start alone takes seconds
    EXPECT_TRUE(ended) << left->size() << " scripts of the killed program still run";
    ASSERT_TRUE(stormed) << "the runs did not come";
  }

  planomat::testing::ScratchDirectory scratch_{"planomat-history"};
};

TEST_F(HistoryStorm, KillDuringRunsLeavesEveryFileReadable) {
  std::mt19937 random(7);
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    runThenKill(15, std::chrono::milliseconds(random() % 40));
    for (int i = 0; i < kTasks; ++i) expectEveryCompleteLineReadable(i);
  }
  // The next start repairs a cut-off last line before it appends.
  runThenKill(3, 0ms);
  for (int i = 0; i < kTasks; ++i) expectEveryCompleteLineReadable(i);
}

}  // namespace
