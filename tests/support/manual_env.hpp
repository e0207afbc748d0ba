#pragma once

// An Env for tests: its clock moves only when the test moves it, its processes are functions
// the test gives, and its files are the real ones unless the test hands in others.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/condition_variable.hpp"
#include "base/mutex.hpp"
#include "core/env.hpp"
#include "core/script_output.hpp"
#include "run/deadline.hpp"

namespace planomat::testing {

// One process start as the runner asked for it.
struct ProcessCall {
  const std::string& executable;
  const std::vector<std::string>& arguments;
  const Deadline& deadline;
  ScriptOutput& output;
  const platform::EnvironmentVariables& environment;
  const ProcessOptions& options;
};

// Stands in for a process: writes its output, may take time by advancing the clock or wait on
// a gate, and gives the exit's error, none for exit code 0.
using ScriptedProcess = std::function<Result<>(const ProcessCall&)>;

class ManualEnv final : public Env {
 public:
  // The wall clock when the env is made: Monday, 2 March 2026, 09:00:00 UTC.
  static constexpr std::chrono::sys_seconds kStartWall{std::chrono::seconds{1772442000}};
  // The monotonic reading then; far from the zero reading and from the clock's end.
  static constexpr std::chrono::steady_clock::time_point kStartMono{std::chrono::hours{1000}};

  ManualEnv();
  ~ManualEnv() override;  // pending calls never happen
  ManualEnv(const ManualEnv&) = delete;
  ManualEnv& operator=(const ManualEnv&) = delete;

  TimePoint now() const override;

  // Due `delay` from now (now itself for zero or less); fires only within advance().
  Timer after(Duration delay, std::function<void()> action) override;

  // Told only within shiftWallClock(), on its thread.
  Result<std::unique_ptr<platform::WallClockWatch>> watchWallClock(
      std::function<void()> changed) override;

  // Refuses the start as the real env does once the deadline has ended; otherwise counts the
  // start and calls the scripted process, or, without one, ends at once with exit code 0.
  Result<> runProcess(const std::string& executable, const std::vector<std::string>& arguments,
                      const Deadline& deadline, ScriptOutput& output,
                      const platform::EnvironmentVariables& environment,
                      const ProcessOptions& options = {}) override;

  platform::FileSystem& configFiles() override { return *configFiles_; }
  platform::HistoryFileSystem& historyFiles() override { return *historyFiles_; }

  // Moves the clock on by `span` and fires, on the calling thread, every timer due by then, in
  // due order (arming order at the same instant); while an action runs the clock reads its due
  // instant. A timer that an action arms within the span fires in the same call. An action may
  // advance the clock itself, which is how a scripted process takes time.
  void advance(Duration span);

  // Moves the wall clock alone, as setting the clock does, then tells each wall-clock watch, in
  // the order they began, on the calling thread; fires no timer.
  void shiftWallClock(Duration offset);

  // The delay until the earliest pending timer; none while none is pending.
  std::optional<Duration> nextDue() const;
  std::size_t pendingTimers() const;

  // For every later start; the function is called on the run's thread, maybe on several at once.
  void scriptProcesses(ScriptedProcess process);
  // The starts that reached the scripted process.
  std::size_t processStarts() const;

  // Files to use instead of the real ones; before the env is in use, and outliving it.
  void useConfigFiles(platform::FileSystem& files) { configFiles_ = &files; }
  void useHistoryFiles(platform::HistoryFileSystem& files) { historyFiles_ = &files; }

  // Shared with the timers handed out, which may outlive the env.
  struct Clock;

 private:
  std::shared_ptr<Clock> clock_;
  platform::FileSystem* configFiles_;
  platform::HistoryFileSystem* historyFiles_;
  mutable Mutex processMutex_;
  ScriptedProcess process_ GUARDED_BY(processMutex_);
  std::size_t starts_ GUARDED_BY(processMutex_) = 0;
};

// Where a scripted process stops until the test lets it go on, so that a test sees a run in
// progress; the test learns that a process has arrived without polling.
class Gate {
 public:
  // In the process: counts the arrival, then blocks until the gate is open.
  void pass();
  void open();
  // True once `count` processes have arrived; false when they have not after `limit`.
  bool waitForArrivals(std::size_t count,
                       std::chrono::steady_clock::duration limit = std::chrono::seconds(5));

 private:
  Mutex mutex_;
  ConditionVariable changed_;
  std::size_t arrived_ GUARDED_BY(mutex_) = 0;
  bool open_ GUARDED_BY(mutex_) = false;
};

}  // namespace planomat::testing
