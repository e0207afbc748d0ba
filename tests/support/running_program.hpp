#pragma once

// The built program started in a working directory of its own, its standard error read line by
// line with a time limit on every wait.

#define BOOST_PROCESS_USE_STD_FS 1

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/readable_pipe.hpp>

// Process v2 with std::filesystem leans on these without including them.
#include <boost/optional.hpp>
#include <boost/type_traits/decay.hpp>
#include <boost/type_traits/is_convertible.hpp>

#include <boost/process/v2/process.hpp>
#include <boost/process/v2/start_dir.hpp>
#include <boost/process/v2/stdio.hpp>

namespace planomat::testing {

// How long a test waits for the program's next line or its exit; a wait ends as soon as either
// comes. Under Wine on two busy cores a start alone has taken over ten seconds.
inline constexpr auto kProgramPatience = std::chrono::seconds(30);

// The program started in `directory` with its standard error captured line by line.
class Program {
 public:
  explicit Program(const std::filesystem::path& directory)
      : errors_(context_),
        process_(context_, PLANOMAT_BINARY, std::vector<std::string>{},
                 boost::process::v2::process_stdio{nullptr, nullptr, errors_},
                 boost::process::v2::process_start_dir(directory)) {}

  ~Program() {
    if (!exitCode_) {
      boost::system::error_code ignored;
      process_.terminate(ignored);
      process_.wait(ignored);
    }
  }

  // Reads until some line contains `text`; false if the output ended or time ran out first.
  bool waitForLine(std::string_view text) {
    auto deadline = std::chrono::steady_clock::now() + kProgramPatience;
    while (output_.find(text) == std::string::npos) {
      if (!readMore(deadline)) return false;
    }
    return true;
  }

  void interrupt() { process_.interrupt(); }
  std::uint32_t id() const { return static_cast<std::uint32_t>(process_.id()); }
  void terminate() { process_.request_exit(); }

  // Reads standard error until the program has ended and collects the exit status; -1 when it
  // is still running after the patience. The end of the program, not of its output, is what
  // counts: under Wine the desktop process that the program's first window starts keeps the
  // program's standard error open.
  int finish() {
    auto deadline = std::chrono::steady_clock::now() + kProgramPatience;
    while (!ended_ && running() && std::chrono::steady_clock::now() < deadline) {
      readMore(std::min(deadline, std::chrono::steady_clock::now() + kExitCheck));
    }
    if (!ended_) {
      if (running()) return -1;
      // What it wrote before it ended is in the pipe already.
      while (readMore(std::chrono::steady_clock::now() + kExitCheck)) {
      }
    }
    boost::system::error_code reaped;  // running() may have collected the status already
    exitCode_ = process_.wait(reaped);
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
  static constexpr auto kExitCheck = std::chrono::milliseconds(100);

  bool running() {
    boost::system::error_code ignored;
    return process_.running(ignored);
  }

  // Reads what comes until `deadline`; false when the output ended or time ran out. Bytes that
  // arrive as the wait is cut short are kept.
  bool readMore(std::chrono::steady_clock::time_point deadline) {
    if (ended_) return false;
    std::array<char, 4096> chunk;
    std::optional<boost::system::error_code> result;
    std::size_t got = 0;
    errors_.async_read_some(boost::asio::buffer(chunk), [&](auto error, std::size_t count) {
      result = error;
      got = count;
    });
    context_.restart();
    context_.run_until(deadline);
    bool timedOut = !result;
    if (timedOut) {
      errors_.cancel();
      context_.restart();
      context_.run();
    }
    output_.append(chunk.data(), got);
    if (result && *result && *result != boost::asio::error::operation_aborted) ended_ = true;
    return !ended_ && !timedOut;
  }

  boost::asio::io_context context_;
  boost::asio::readable_pipe errors_;
  boost::process::v2::process process_;
  std::string output_;
  bool ended_ = false;
  std::optional<int> exitCode_;
};

}  // namespace planomat::testing
