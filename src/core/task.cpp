#include "core/task.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/duration.hpp"

namespace planomat {

std::string_view outcomeName(RunOutcome outcome) {
  switch (outcome) {
    case RunOutcome::success:
      return "success";
    case RunOutcome::error:
      return "error";
    case RunOutcome::timeout:
      return "timeout";
    case RunOutcome::cancelled:
      return "cancelled";
    case RunOutcome::missing:
      return "missing";
  }
  return "error";
}

namespace {
constexpr Duration kDefaultTimeout = std::chrono::hours(2);
}  // namespace

RunEntry makeRunEntry(TimePoint time, Trigger trigger, RunOutcome outcome, Duration duration,
                      std::string output) {
  return RunEntry{time, trigger, outcome, duration,
                  std::make_shared<const std::string>(std::move(output))};
}

Task::RunTicket::~RunTicket() {
  if (task_) task_->endRun();
}

void Task::RunTicket::publishCancel(CancelHandle cancel) {
  MutexLock lock(task_->mutex_);
  task_->cancelRun_ = std::move(cancel);
}

void Task::RunTicket::publishOutput(std::shared_ptr<const ScriptOutput> output, TimePoint started) {
  MutexLock lock(task_->mutex_);
  task_->runOutput_ = std::move(output);
  task_->runStarted_ = started;
}

std::optional<Task::RunTicket> Task::tryBeginRun() {
  MutexLock lock(mutex_);
  if (running_ || retired_) return std::nullopt;
  running_ = true;
  return RunTicket(*this);
}

void Task::endRun() {
  std::shared_ptr<Task> successor;
  {
    MutexLock lock(mutex_);
    running_ = false;
    cancelRun_ = nullptr;
    runOutput_ = nullptr;
    predecessor_.reset();
    successor = successor_;
  }
  // Told after the lock is released: no code holds two task locks.
  if (successor) successor->endInheritedRun();
}

void Task::inheritRunOf(const std::shared_ptr<Task>& predecessor) {
  MutexLock lock(mutex_);
  running_ = true;
  predecessor_ = predecessor;
}

Task::Retirement Task::retire(std::shared_ptr<Task> successor) {
  MutexLock lock(mutex_);
  retired_ = true;
  if (timer_) timer_->stop();
  timer_.reset();
  successor_ = std::move(successor);
  return Retirement{running_, history_};
}

void Task::takeOverHistory(const History& older) {
  if (!older || older->empty()) return;
  MutexLock lock(mutex_);
  if (maxLogs_ <= 0) maxLogs_ = kDefaultMaxLogs;
  std::size_t limit = static_cast<std::size_t>(maxLogs_);
  auto list = std::make_shared<std::vector<RunEntry>>();
  if (history_)
    list->assign(history_->begin(), history_->begin() + std::min(history_->size(), limit));
  std::size_t room = limit - list->size();
  list->insert(list->end(), older->begin(), older->begin() + std::min(older->size(), room));
  history_ = std::move(list);
}

void Task::adoptEntry(RunEntry entry) {
  MutexLock lock(mutex_);
  prependHeld(std::move(entry));
}

void Task::endInheritedRun() { endRun(); }

bool Task::retired() const {
  MutexLock lock(mutex_);
  return retired_;
}

std::shared_ptr<const Task> Task::current() const {
  std::shared_ptr<const Task> successor;
  {
    MutexLock lock(mutex_);
    if (!retired_) return weak_from_this().lock();
    successor = successor_;
  }
  return successor ? successor->current() : nullptr;
}

Duration Task::timeout() const {
  Duration limit = parseDurationOrZero(Timeout);
  return limit == Duration{0} ? kDefaultTimeout : limit;
}

TextEncoding Task::outputEncoding() const {
  return parseTextEncoding(OutputEncoding).value_or(defaultTextEncoding());
}

TaskSchedule Task::schedule() const {
  MutexLock lock(mutex_);
  return TaskSchedule{interval_, enabled_};
}

void Task::setSchedule(std::string interval, bool enabled) {
  MutexLock lock(mutex_);
  interval_ = std::move(interval);
  enabled_ = enabled;
}

void Task::setEnabled(bool enabled) {
  MutexLock lock(mutex_);
  enabled_ = enabled;
}

void Task::rearm(const std::function<std::optional<Arming>(const TaskSchedule&)>& plan) {
  MutexLock lock(mutex_);
  if (retired_) return;
  std::optional<Arming> arming = plan(TaskSchedule{interval_, enabled_});
  if (timer_) timer_->stop();
  timer_.reset();
  if (!arming) return;
  nextRun_ = arming->due;
  timer_ = std::move(arming->timer);
}

void Task::disarm() {
  MutexLock lock(mutex_);
  if (timer_) timer_->stop();
  timer_.reset();
}

void Task::replanArmed(
    TimePoint now,
    const std::function<std::optional<Arming>(const TaskSchedule&, TimePoint due)>& plan) {
  MutexLock lock(mutex_);
  if (!armedAt(now)) return;
  std::optional<Arming> arming = plan(TaskSchedule{interval_, enabled_}, nextRun_);
  timer_->stop();
  timer_.reset();
  if (!arming) return;
  nextRun_ = arming->due;
  timer_ = std::move(arming->timer);
}

bool Task::armedAt(TimePoint now) const {
  return !retired_ && enabled_ && timer_ && nextRun_.mono > now.mono;
}

TaskSettings Task::settings() const {
  MutexLock lock(mutex_);
  return TaskSettings{Name, Path, interval_, enabled_, Timeout};
}

TaskStatus Task::snapshot(TimePoint now) const {
  MutexLock lock(mutex_);
  return TaskStatus{Name,     enabled_,     running_, nextRun_,
                    history_, armedAt(now), waiting_, runOutput_ ? runStarted_ : TimePoint{}};
}

bool Task::running() const {
  MutexLock lock(mutex_);
  return running_;
}

void Task::setWaiting(bool waiting) {
  MutexLock lock(mutex_);
  waiting_ = waiting;
}

History Task::history() const {
  MutexLock lock(mutex_);
  return history_;
}

int Task::maxLogs() const {
  MutexLock lock(mutex_);
  return maxLogs_;
}

void Task::setMaxLogs(int count) {
  MutexLock lock(mutex_);
  maxLogs_ = count;
}

CancelHandle Task::cancelHandle() const {
  std::shared_ptr<Task> predecessor;
  {
    MutexLock lock(mutex_);
    if (cancelRun_ || !running_) return cancelRun_;
    predecessor = predecessor_.lock();
  }
  return predecessor ? predecessor->cancelHandle() : nullptr;
}

Task::RunOutput Task::runOutput() const {
  std::shared_ptr<Task> predecessor;
  {
    MutexLock lock(mutex_);
    if (runOutput_ || !running_) return RunOutput{runOutput_, runStarted_};
    predecessor = predecessor_.lock();
  }
  return predecessor ? predecessor->runOutput() : RunOutput{};
}

std::optional<LiveOutput> Task::liveOutput(std::size_t from) const {
  RunOutput run = runOutput();
  if (!run.buffer) return std::nullopt;
  return LiveOutput{run.started, run.buffer->snapshot(from)};
}

std::optional<SharedLiveOutput> Task::sharedLiveOutput(ScriptOutput::Shape shape) const {
  RunOutput run = runOutput();
  if (!run.buffer) return std::nullopt;
  return SharedLiveOutput{run.started, run.buffer->shared(shape)};
}

void Task::appendLog(RunEntry entry) {
  // The run of a task that was replaced meanwhile belongs to the history of its successor.
  std::shared_ptr<Task> successor;
  {
    MutexLock lock(mutex_);
    successor = successor_;
  }
  if (successor) return successor->appendLog(std::move(entry));
  entry.Output = entry.Output.inDocumentForm();  // before the lock: a long output takes a while
  // Replaced between the check above and the prepend: the successor keeps a copy in memory.
  std::shared_ptr<Task> lateSuccessor;
  RunEntry copy = entry;
  auto prepend = [&]() -> History {
    MutexLock lock(mutex_);
    lateSuccessor = successor_;
    return prependHeld(std::move(entry));
  };
  if (historyFile) {
    historyFile->record(prepend);
  } else {
    prepend();
  }
  if (lateSuccessor) lateSuccessor->adoptEntry(std::move(copy));
}

History Task::prependHeld(RunEntry entry) {
  // A limit below 1 would leave no room for the new entry; it stands for the default.
  if (maxLogs_ <= 0) maxLogs_ = kDefaultMaxLogs;
  std::size_t limit = static_cast<std::size_t>(maxLogs_);
  std::size_t kept = history_ ? std::min(history_->size(), limit - 1) : 0;

  // Only the entry records are copied, the output texts are shared.
  auto list = std::make_shared<std::vector<RunEntry>>();
  list->reserve(kept + 1);
  list->push_back(std::move(entry));
  if (history_) list->insert(list->end(), history_->begin(), history_->begin() + kept);
  history_ = std::move(list);
  return history_;
}

void Task::restoreHistory(std::vector<RunEntry> newestFirst) {
  MutexLock lock(mutex_);
  history_ = std::make_shared<const std::vector<RunEntry>>(std::move(newestFirst));
}

}  // namespace planomat
