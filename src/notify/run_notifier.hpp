#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/mutex.hpp"
#include "base/thread_annotations.hpp"
#include "core/env.hpp"
#include "notify/delivery_queue.hpp"
#include "notify/notification_document.hpp"
#include "run/failure_notifier.hpp"
#include "run/script_runner.hpp"
#include "store/config.hpp"

namespace planomat {

struct NotifierSettings {
  std::optional<NotifySettings> defaultNotify;  // the top level's, for tasks without their own
  std::string host;                             // this machine, as the documents name it
  std::vector<std::string> secrets;             // never to leave in a run's output
};

// Turns run starts and outcomes into deliveries: a POST to the task's web hook on a failure
// and on the first success after one, a GET to its heartbeat address on every start, success
// and failure. Only queues: the run never waits for a receiver. Keeps each task's last outcome,
// which decides what a success is.
class RunNotifier {
 public:
  RunNotifier(NotifierSettings settings, std::unique_ptr<DeliveryQueue> queue);

  // The runner's start observer.
  void runStarted(const Task& task);
  // Hears of every outcome that counts (the failure notifier's outcome observer).
  void outcome(const FinishedRun& run) EXCLUDES(mutex_);

  std::uint64_t dropped() const { return queue_->dropped(); }

 private:
  const NotifySettings* notifyOf(const Task& task) const;
  std::string keptOutput(const RunEntry& entry) const;
  // Whether the outcome is news for the web hook, remembering it for the next one.
  std::optional<NotifyEvent> eventOf(const FinishedRun& run) EXCLUDES(mutex_);
  void ping(const Task& task, std::string_view suffix);

  std::shared_ptr<const NotifierSettings> settings_;  // shared with the bodies still to be made
  std::unique_ptr<DeliveryQueue> queue_;
  Mutex mutex_;
  std::unordered_map<std::string, bool> failedLast_ GUARDED_BY(mutex_);  // by task name
};

// The notifier that tasks.json asks for, with the system's web client; null when no task has a
// web hook or a heartbeat address. An extra CA that cannot be read is an error.
Result<std::shared_ptr<RunNotifier>> makeRunNotifier(Env& env, const Config& config,
                                                     DeliveryQueue::Log log);

// The observers that hand starts and outcomes to `notifier`, which they keep alive; empty for
// a null one.
StartObserver startObserverOf(const std::shared_ptr<RunNotifier>& notifier);
OutcomeObserver outcomeObserverOf(const std::shared_ptr<RunNotifier>& notifier);

// The secrets of the configuration that a notification must never carry: the passwords and
// their hashes, the token digests and the CSRF secret.
std::vector<std::string> configSecrets(const Config& config);

}  // namespace planomat
