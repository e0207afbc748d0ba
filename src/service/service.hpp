#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "access/access.hpp"
#include "core/env.hpp"
#include "logging/time_text.hpp"
#include "notify/run_notifier.hpp"
#include "run/failure_notifier.hpp"
#include "run/run_dispatcher.hpp"
#include "run/run_metrics.hpp"
#include "run/script_runner.hpp"
#include "schedule/scheduler.hpp"
#include "service/task_registry.hpp"
#include "store/config.hpp"
#include "store/config_writer.hpp"

namespace planomat {

// The running service as the web front sees it. `loaded` is the configuration at start-up,
// fixed and read without a lock; the task list and the configuration to save live in
// `registry`, which edits and reloads replace.
struct Service {
  // Started now by the env's clock; the env and the file outlive the service. `notifications`
  // (may be null) hears of every run's start and outcome.
  Service(Env& environment, LoadedConfig loadedConfig, ConfigFile& file,
          std::shared_ptr<RunNotifier> notifications = nullptr)
      : env(environment),
        loaded(std::move(loadedConfig)),
        startedAt(env.now()),
        configFile(file),
        registry(std::make_shared<TaskRegistry>(loaded)),
        runner(std::make_shared<ScriptRunner>(env, loaded.config.ScriptsDir)),
        dispatcher(RunDispatcher::create(env, runner, loaded.config.MaxConcurrentRuns)),
        scheduler(env, dispatcher),
        notifier(FailureNotifier::observe(
            env, [registry = registry](std::string_view name) { return registry->find(name); },
            runner, outcomeObserverOf(notifications))),
        runNotifier(std::move(notifications)) {
    runner->addObserver(countingObserver(runMetrics));
    if (runNotifier) runner->addStartObserver(startObserverOf(runNotifier));
    MutexLock lock(editMutex);
    for (const auto& [name, task] : loaded.tasksByName) fileEntries[name] = writeTaskEntry(*task);
  }

  // The clock, timers, processes and files of every part of the service.
  Env& env;
  LoadedConfig loaded;
  TimePoint startedAt;
  ConfigFile& configFile;
  // The tasks and the configuration as tasks.json should hold them; shared with the failure
  // notifier and the clock watch, which may outlive the service.
  std::shared_ptr<TaskRegistry> registry;
  // Serialises edits, reloads and saves, each a read, a change and a write of the whole list.
  // Taken before the configuration file's save lock and any task's lock.
  Mutex editMutex;
  // The task objects as tasks.json held them when it was last read or written, by name: a
  // reload changes only the tasks whose entry in the file changed since.
  std::unordered_map<std::string, std::string> fileEntries GUARDED_BY(editMutex);
  // Called by a reload with the configuration read, for what the transport can take on while
  // it serves (the TLS pair); unset: nothing.
  std::function<void(const Config&)> onReload;
  // The one runner of every run; observers are added before the first run.
  std::shared_ptr<ScriptRunner> runner;
  // Decides when each scheduled, retried or manual run starts; shared with the scheduler.
  std::shared_ptr<RunDispatcher> dispatcher;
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

  // The task that the task index holds for exactly this name, or null.
  TaskPtr findTask(std::string_view name) const { return registry->find(name); }

  // Saves the configuration as the registry holds it, taking a hand edit of the file first; a
  // failure is logged.
  void persistOrLog();
};

}  // namespace planomat
