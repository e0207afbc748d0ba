#pragma once

#include <memory>
#include <string_view>

#include "access/access.hpp"
#include "core/env.hpp"
#include "logging/time_text.hpp"
#include "notify/run_notifier.hpp"
#include "run/failure_notifier.hpp"
#include "run/run_metrics.hpp"
#include "run/script_runner.hpp"
#include "schedule/scheduler.hpp"
#include "store/config.hpp"

namespace planomat {

// The running service as the web front sees it. Everything but the tasks' changeable fields
// is fixed before serving starts and is read without a lock.
struct Service {
  // Started now by the env's clock; the env and the file outlive the service. `notifications`
  // (may be null) hears of every run's start and outcome.
  Service(Env& environment, LoadedConfig loadedConfig, ConfigFile& file,
          std::shared_ptr<RunNotifier> notifications = nullptr)
      : env(environment),
        loaded(std::move(loadedConfig)),
        startedAt(env.now()),
        configFile(file),
        runner(std::make_shared<ScriptRunner>(env, loaded.config.ScriptsDir)),
        scheduler(env, runner),
        notifier(FailureNotifier::observe(env, loaded.tasksByName, runner,
                                          outcomeObserverOf(notifications))),
        runNotifier(std::move(notifications)) {
    runner->addObserver(countingObserver(runMetrics));
    if (runNotifier) runner->addStartObserver(startObserverOf(runNotifier));
  }

  // The clock, timers, processes and files of every part of the service.
  Env& env;
  LoadedConfig loaded;
  TimePoint startedAt;
  ConfigFile& configFile;
  // The one runner of every run; observers are added before the first run.
  std::shared_ptr<ScriptRunner> runner;
  Scheduler scheduler;
  // Starts a task's on_failure task when one of its runs fails.
  std::shared_ptr<FailureNotifier> notifier;
  // Web hooks and heartbeat pings; null when tasks.json names none.
  std::shared_ptr<RunNotifier> runNotifier;
  // Every finished run counted, for /metrics; shared with the runner's observer.
  std::shared_ptr<RunMetrics> runMetrics = std::make_shared<RunMetrics>();
  // Who may do what, and the audit log.
  std::shared_ptr<access::Access> access = access::makeAccess(
      loaded.config.Username, loaded.config.Password,
      loaded.config.Users.value_or(std::vector<access::Entry>{}),
      loaded.config.Tokens.value_or(std::vector<access::Entry>{}), loaded.config.AuditLog);

  // The task that `tasksByName` holds for exactly this name, or null.
  TaskPtr findTask(std::string_view name) const {
    auto found = loaded.tasksByName.find(std::string(name));
    return found == loaded.tasksByName.end() ? nullptr : found->second;
  }

  void persistOrLog() { configFile.persistOrLog(loaded.config); }
};

}  // namespace planomat
