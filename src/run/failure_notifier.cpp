#include "run/failure_notifier.hpp"

#include <algorithm>
#include <exception>
#include <utility>

namespace planomat {
namespace {

constexpr std::string_view kFailedTask = "PLANOMAT_FAILED_TASK";
// What the runner answers when the task is running already.
constexpr std::string_view kAlreadyRunning = "Task läuft bereits";

bool isNotificationRun(const FinishedRun& run) {
  return std::any_of(run.environment.begin(), run.environment.end(),
                     [](const auto& variable) { return variable.name == kFailedTask; });
}

bool isRunning(const Task& task) { return task.running(); }

// The failed run's output in a file of its own, for the notification script to read.
Result<std::string> writeOutputFile(const RunEntry& entry) {
  auto created = platform::createTemporaryFile();
  if (!created) return std::unexpected(created.error());
  Result<> written = created->file->write(entry.Output ? *entry.Output : std::string());
  Result<> closed = created->file->close();
  if (!written || !closed) {
    (void)platform::removeFile(created->path);
    return std::unexpected(written ? closed.error() : written.error());
  }
  return created->path;
}

void discard(const std::string& outputFile) {
  if (!outputFile.empty()) (void)platform::removeFile(outputFile);
}

}  // namespace

// Only the end of a run chain counts: a failed attempt that is retried is no failure yet.
bool countsAsOutcome(const FinishedRun& run) { return run.endsChain; }

std::string_view failureName(RunOutcome outcome) {
  return outcome == RunOutcome::success ? "error" : outcomeName(outcome);
}

FailureNotifier::FailureNotifier(Env& env, TaskLookup tasks,
                                 std::shared_ptr<const ScriptRunner> runner,
                                 OutcomeObserver outcomes)
    : env_(env),
      tasks_(std::move(tasks)),
      runner_(std::move(runner)),
      outcomes_(std::move(outcomes)) {}

std::shared_ptr<FailureNotifier> FailureNotifier::observe(
    Env& env, TaskLookup tasks, const std::shared_ptr<ScriptRunner>& runner,
    OutcomeObserver outcomes) {
  auto notifier =
      std::make_shared<FailureNotifier>(env, std::move(tasks), runner, std::move(outcomes));
  runner->addObserver([weak = std::weak_ptr<FailureNotifier>(notifier)](const FinishedRun& run) {
    if (auto alive = weak.lock()) alive->runFinished(run);
  });
  return notifier;
}

void FailureNotifier::runFinished(const FinishedRun& run) {
  // Web hooks and pings hear of the outcome where on_failure does, so both count alike.
  if (outcomes_ && countsAsOutcome(run)) outcomes_(run);
  std::optional<Notification> notification;
  try {
    notification = notificationFor(run);
  } catch (const std::exception&) {
    // Without memory for the notification the failure stays recorded in the history alone.
  }
  // A replaced task's run was the run of the task in its place, which is idle now too.
  std::shared_ptr<const Task> current = run.task.current();
  const Task* successor = current.get() == &run.task ? nullptr : current.get();
  MutexLock lock(outer_.mutex);
  // This task is idle now: a notification that waited for it goes first.
  for (const Task* idle : {&run.task, successor}) {
    auto waiting = waiting_.find(idle);
    if (idle == nullptr || waiting == waiting_.end()) continue;
    Notification next = std::move(waiting->second);
    waiting_.erase(waiting);
    startOrWait(std::move(next));
  }
  if (notification) startOrWait(std::move(*notification));
}

std::optional<FailureNotifier::Notification> FailureNotifier::notificationFor(
    const FinishedRun& run) const {
  if (!countsAsOutcome(run) || run.entry.success() || run.task.OnFailure.empty() ||
      isNotificationRun(run)) {
    return std::nullopt;
  }
  TaskPtr target = tasks_(run.task.OnFailure);
  if (!target) return std::nullopt;
  // A failure that cannot be written down still notifies, with an empty output file name.
  std::string outputFile = writeOutputFile(run.entry).value_or(std::string());
  return Notification{std::move(target),
                      {{std::string(kFailedTask), run.task.Name},
                       {"PLANOMAT_FAILED_AT", rfc3339(run.entry.Time.wall)},
                       {"PLANOMAT_FAILED_OUTPUT", outputFile},
                       {"PLANOMAT_FAILURE", std::string(failureName(run.entry.Outcome))}},
                      outputFile};
}

void FailureNotifier::startOrWait(Notification notification) {
  const Task* target = notification.target.get();
  // Checked under our lock: the end of that run reports here only after it let go of the
  // task, so the waiting notification cannot be missed.
  if (!isRunning(*target)) {
    start(std::move(notification));
    return;
  }
  auto [slot, added] = waiting_.try_emplace(target, std::move(notification));
  if (!added) {
    discard(slot->second.outputFile);
    slot->second = std::move(notification);
  }
}

// Through the env's timer rather than a thread of our own, so that a test's clock decides
// when the notification runs. The timer is never stopped; its handle is not kept.
void FailureNotifier::start(Notification notification) {
  try {
    env_.after(Duration::zero(), [self = shared_from_this(), notification]() mutable {
      self->run(std::move(notification));
    });
  } catch (const std::exception&) {
    discard(notification.outputFile);
  }
}

void FailureNotifier::run(Notification notification) {
  Result<> ran = runner_->run(*notification.target, Trigger::scheduled, notification.environment);
  if (!ran && ran.error().message == kAlreadyRunning) {
    // A timer or a request started the task in the meantime: wait for that run instead.
    MutexLock lock(outer_.mutex);
    startOrWait(std::move(notification));
    return;
  }
  discard(notification.outputFile);
}

}  // namespace planomat
