#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "service/deadline.hpp"

namespace planomat {

inline constexpr std::size_t kOutputLimit = 1048576;
// How long output may still arrive after the interpreter has exited; a background process
// that holds the pipe open longer is left running and no longer keeps the run alive.
inline constexpr std::chrono::seconds kOutputGrace{2};

// One bound run of a process.
struct ProcessRun {
  Result<> error;      // none for exit code 0
  std::string output;  // standard output and error as they arrived, the first kOutputLimit bytes
  bool truncated = false;  // more bytes arrived than were kept
};

// "exit status 3"; codes of 65536 and above in hexadecimal, "exit status 0xc0000005".
std::string exitStatusText(std::uint32_t code);

// Starts `executable` unless the deadline has ended already ("context deadline exceeded",
// "context canceled"), kills it when the deadline ends while it runs, and collects its merged
// output until the output ends or kOutputGrace after the exit.
ProcessRun runBoundProcess(const std::string& executable, const std::vector<std::string>& arguments,
                           const Deadline& deadline);

}  // namespace planomat
