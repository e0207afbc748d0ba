#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "core/env.hpp"
#include "core/script_output.hpp"
#include "platform/platform.hpp"
#include "run/deadline.hpp"

namespace planomat {

// How long output may still arrive after the interpreter has exited; a background process
// that holds the pipe open longer is left running and no longer keeps the run alive.
inline constexpr std::chrono::seconds kOutputGrace{2};

// "exit status 3"; codes of 65536 and above in hexadecimal, "exit status 0xc0000005".
std::string exitStatusText(std::uint32_t code);

// Starts `executable` unless the deadline has ended already ("context deadline exceeded",
// "context canceled"), kills it when the deadline ends while it runs, and collects its merged
// output into `output` until the output ends or kOutputGrace after the exit. The process starts
// in the options' working directory, and the error is none for one of their success codes.
Result<> runBoundProcess(const std::string& executable, const std::vector<std::string>& arguments,
                         const Deadline& deadline, ScriptOutput& output,
                         const platform::EnvironmentVariables& environment = {},
                         const ProcessOptions& options = {});

}  // namespace planomat
