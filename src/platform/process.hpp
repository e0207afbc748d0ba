#pragma once

// Child processes: start with an argument list and added environment variables, wait for
// output, exit and a wake-up in one call, and end the whole tree of processes a child started.
// One implementation per platform: process_posix.cpp and process_windows.cpp.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace planomat::platform {

// Wakes a thread waiting in ChildProcess::waitForEvents, from any other thread.
class WakeUp {
 public:
  virtual ~WakeUp() = default;
  // Thread-safe, any number of times; once sent, the wake-up stays pending for good.
  virtual void signal() = 0;
};

// Fails only when the system has no descriptor or handle left.
Result<std::unique_ptr<WakeUp>> createWakeUp();

// One piece of a child's merged output.
struct OutputChunk {
  std::size_t size = 0;  // bytes placed at the start of the buffer; 0 when the wait ran out
  bool ended = false;    // every writer has closed the pipe; no more output will come
};

// What one wait for a child's events found. `outputEnded` and `exited` stay true once seen.
struct ChildEvents {
  std::size_t output = 0;    // new bytes placed at the start of the buffer
  bool outputEnded = false;  // every writer has closed the pipe, or closeOutput() was called
  bool exited = false;       // the process has exited; wait() returns at once
  bool woken = false;        // the given wake-up has been signalled
};

// A started child process. Its standard input is the null device; its standard output and
// standard error are one pipe whose reading end only this object holds. The child and every
// process it starts form one tree (a process group on POSIX, a job on Windows) that kill()
// ends; a process that leaves it (a new session, a job of its own) is no longer reached.
class ChildProcess {
 public:
  // Collects the exit of a process that was never waited for, killing its tree first.
  virtual ~ChildProcess() = default;

  // Blocks until new output arrives, the output ends, the process exits, `wakeUp` is signalled
  // or `until` passes, whichever comes first, and reports what it found; a timeout finds
  // nothing new. Only what has not been seen yet is waited for, so once the output has ended and
  // the process has exited the call returns at once. Pass a wake-up only until it has been
  // reported. One thread at a time may wait, read or close the output.
  virtual Result<ChildEvents> waitForEvents(std::span<char> buffer, const WakeUp* wakeUp,
                                            std::chrono::steady_clock::time_point until) = 0;

  // Waits at most `wait` for output, across the exit.
  Result<OutputChunk> readOutput(std::span<char> buffer, std::chrono::milliseconds wait);

  // Closes our end of the pipe; writers that still hold theirs are left alone.
  virtual void closeOutput() = 0;

  // Ends the process and its whole tree at once; the process's exit code becomes 1.
  // Thread-safe, any number of times; after the exit has been collected it does nothing, so it
  // never reaches a reused process id.
  virtual void kill() = 0;
  // Blocks until the process has exited and gives its exit code. Call it once. On POSIX a
  // process that died of a signal not sent by kill() reports 128 + the signal number.
  virtual Result<std::uint32_t> wait() = 0;
};

// A variable added to a child's inherited environment; it replaces one of the same name (on
// Windows regardless of letter case).
struct EnvironmentVariable {
  std::string name;
  std::string value;
};
using EnvironmentVariables = std::vector<EnvironmentVariable>;

// Starts `executable` (a path, not searched) with `arguments`, each reaching the child as one
// argument. The child inherits the working directory (unless `workingDirectory` names another
// one) and the environment plus `environment`,
// and none of our descriptors besides its three standard ones. The error reads like
// "start /usr/bin/pwsh: no such file or directory"; a name that is empty or holds "=" or a
// zero byte, or a value with a zero byte, fails the start as "start ...: invalid environment
// variable NAME".
Result<std::unique_ptr<ChildProcess>> startProcess(const std::string& executable,
                                                   const std::vector<std::string>& arguments,
                                                   const EnvironmentVariables& environment = {},
                                                   const std::string& workingDirectory = {});

}  // namespace planomat::platform
