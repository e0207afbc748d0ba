#include "run/run_dispatcher.hpp"

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

namespace planomat {
namespace {

// What the runner is told of a request: the attempt is marked only where retries are set.
RunOptions optionsFor(const RunRequest& request) {
  int retries = request.task->Policy.retryCount();
  RunOptions options;
  options.trigger = request.trigger;
  options.attempt = retries > 0 ? request.attempt : 0;
  options.lastAttempt = request.lastAttempt || request.attempt > retries;
  options.startedAt = request.startedAt;
  return options;
}

// The later arrival gives its timer's rearm to a waiting run that has none (a manual one), so
// that a spent timer is always armed again by someone; a manual start makes the waiting run
// a manual one, which a switch turned off meanwhile does not drop.
void mergeInto(RunRequest& waiting, RunRequest& arriving) {
  if (!waiting.ended) waiting.ended = std::move(arriving.ended);
  if (arriving.trigger != Trigger::manual) return;
  waiting.trigger = Trigger::manual;
  if (waiting.attempt > 1) waiting.lastAttempt = true;  // as during a retry's delay
}

}  // namespace

RunPermit::RunPermit(std::shared_ptr<RunDispatcher> owner, RunRequest request,
                     Task::RunTicket ticket)
    : owner_(std::move(owner)), request_(std::move(request)), ticket_(std::move(ticket)) {}

RunPermit::~RunPermit() {
  if (!owner_) return;
  ticket_.reset();
  owner_->release();
}

RunDispatcher::RunDispatcher(Token, Env& env, std::shared_ptr<const ScriptRunner> runner,
                             std::optional<std::int64_t> limit)
    : env_(env), runner_(std::move(runner)), limit_(limit) {}

std::shared_ptr<RunDispatcher> RunDispatcher::create(Env& env, std::shared_ptr<ScriptRunner> runner,
                                                     std::optional<std::int64_t> limit) {
  auto dispatcher = std::make_shared<RunDispatcher>(Token{}, env, runner, limit);
  runner->addObserver([weak = std::weak_ptr<RunDispatcher>(dispatcher)](const FinishedRun&) {
    if (auto alive = weak.lock()) alive->pump();
  });
  return dispatcher;
}

std::shared_ptr<RunDispatcher> RunDispatcher::create(Env& env,
                                                     std::shared_ptr<const ScriptRunner> runner) {
  return std::make_shared<RunDispatcher>(Token{}, env, std::move(runner), std::nullopt);
}

ManualStart RunDispatcher::startManual(const TaskPtr& task) {
  MutexLock lock(outer_.mutex);
  Request request{task, Trigger::manual};
  bool endsRetry = false;
  if (auto retry = retrying_.find(task.get()); retry != retrying_.end()) {
    retry->second.timer.stop();
    request.attempt = retry->second.next.attempt;
    request.lastAttempt = true;
    request.ended = std::move(retry->second.next.ended);
    retrying_.erase(retry);
    endsRetry = true;
  }
  if (auto waiting = pending_.find(task.get()); waiting != pending_.end()) {
    mergeInto(waiting->second.request, request);
    return {StartDecision::queued};
  }
  std::optional<Task::RunTicket> ticket = task->tryBeginRun();
  // A run under way that a retry waited on: the chain goes on after it, as its last attempt.
  if (!ticket && !endsRetry && task->Policy.overlapMode() == OverlapMode::skip) {
    return {StartDecision::busy};
  }
  if (!ticket || !placeFree()) {
    ticket.reset();
    enqueue(std::move(request), env_.now());
    return {StartDecision::queued};
  }
  ++active_;
  markWaiting(*task);
  return {StartDecision::started,
          RunPermit(shared_from_this(), std::move(request), std::move(*ticket))};
}

void RunDispatcher::scheduledDue(const TaskPtr& task, TimePoint due, std::function<void()> ended) {
  std::optional<RunPermit> permit = [&]() -> std::optional<RunPermit> {
    MutexLock lock(outer_.mutex);
    Request request{task, Trigger::scheduled, 1, false, std::move(ended)};
    ended = nullptr;
    // A chain under way or a waiting run takes this slot in: one waiting run per task.
    if (auto retry = retrying_.find(task.get()); retry != retrying_.end()) {
      mergeInto(retry->second.next, request);
      return std::nullopt;
    }
    if (auto waiting = pending_.find(task.get()); waiting != pending_.end()) {
      mergeInto(waiting->second.request, request);
      return std::nullopt;
    }
    std::optional<Task::RunTicket> ticket = task->tryBeginRun();
    if (!ticket && task->Policy.overlapMode() == OverlapMode::skip) {
      ended = std::move(request.ended);
      return std::nullopt;
    }
    return admit(std::move(request), std::move(ticket), due);
  }();
  if (permit) {
    (void)run(std::move(*permit));  // the history entry is the run's only trace
  } else if (ended) {
    ended();  // dropped, as a slot that passes during a run is
  }
}

std::optional<RunPermit> RunDispatcher::admit(Request request,
                                              std::optional<Task::RunTicket> ticket,
                                              TimePoint due) {
  if (!ticket || !placeFree()) {
    ticket.reset();
    enqueue(std::move(request), due);
    return std::nullopt;
  }
  ++active_;
  TaskPtr task = request.task;
  RunPermit permit(shared_from_this(), std::move(request), std::move(*ticket));
  markWaiting(*task);
  return permit;
}

Result<> RunDispatcher::run(RunPermit permit) {
  Request request = std::move(permit.request_);
  std::optional<Task::RunTicket> ticket = std::move(permit.ticket_);
  permit.owner_.reset();  // the place is ours now, given back by afterRun()
  // A scheduled run that waited for a place is not started for a task switched off meanwhile.
  if (request.waited && request.trigger == Trigger::scheduled && request.attempt == 1 &&
      !request.task->schedule().enabled) {
    ticket.reset();
    afterRun(request, true);
    return {};
  }
  RanScript ran = runner_->run(*request.task, std::move(*ticket), optionsFor(request));
  afterRun(request, ran.endsChain);
  return ran.error;
}

void RunDispatcher::afterRun(Request& request, bool endsChain) {
  std::function<void()> ended;
  std::vector<RunPermit> next;
  {
    MutexLock lock(outer_.mutex);
    --active_;
    ended = finish(request, endsChain);
    next = startable();
  }
  for (RunPermit& waiting : next) launch(std::move(waiting));
  if (ended) ended();
}

std::function<void()> RunDispatcher::finish(Request& request, bool endsChain) {
  if (endsChain) return std::move(request.ended);
  Request next = std::move(request);
  next.attempt += 1;
  next.trigger = Trigger::scheduled;  // the service starts the retry itself
  Duration wait = next.task->Policy.retryDelay(next.attempt);
  TaskPtr key = next.task;
  Timer timer = env_.after(wait, [weak = weak_from_this(), task = std::weak_ptr<Task>(next.task)] {
    auto alive = weak.lock();
    TaskPtr target = task.lock();
    if (alive && target) alive->retryDue(target);
  });
  retrying_.insert_or_assign(key.get(), RetryWait{std::move(timer), std::move(next)});
  markWaiting(*key);
  return nullptr;
}

void RunDispatcher::retryDue(const TaskPtr& task) {
  std::optional<RunPermit> permit = [&]() -> std::optional<RunPermit> {
    MutexLock lock(outer_.mutex);
    auto retry = retrying_.find(task.get());
    if (retry == retrying_.end()) return std::nullopt;  // a manual start took its place
    Request next = std::move(retry->second.next);
    retrying_.erase(retry);
    std::optional<Task::RunTicket> ticket = next.task->tryBeginRun();
    return admit(std::move(next), std::move(ticket), env_.now());
  }();
  if (permit) (void)run(std::move(*permit));
}

TimePoint RunDispatcher::launchNow(RunPermit permit) {
  TimePoint started = env_.now();
  permit.request_.startedAt = started;
  launch(std::move(permit));
  return started;
}

void RunDispatcher::launch(RunPermit permit) {
  auto shared = std::make_shared<RunPermit>(std::move(permit));
  try {
    env_.after(Duration::zero(),
               [self = shared_from_this(), shared] { (void)self->run(std::move(*shared)); });
  } catch (const std::exception&) {
    // Without a thread the run does not happen; the permit gives back its place.
  }
}

bool RunDispatcher::placeFree() const { return !limit_ || active_ < *limit_; }

void RunDispatcher::enqueue(Request request, TimePoint due) {
  TaskPtr key = request.task;
  request.waited = true;
  pending_.insert_or_assign(key.get(), Pending{std::move(request), due, arrivals_++});
  markWaiting(*key);
}

std::vector<RunPermit> RunDispatcher::startable() {
  std::vector<const Pending*> order;
  order.reserve(pending_.size());
  for (const auto& [task, pending] : pending_) order.push_back(&pending);
  std::sort(order.begin(), order.end(), [](const Pending* a, const Pending* b) {
    if (a->due.wall != b->due.wall) return a->due.wall < b->due.wall;
    return a->arrival < b->arrival;
  });
  std::vector<RunPermit> permits;
  for (const Pending* pending : order) {
    if (!placeFree()) break;
    std::optional<Task::RunTicket> ticket = pending->request.task->tryBeginRun();
    if (!ticket) continue;  // its task runs still; it keeps its place in the order
    ++active_;
    auto node = pending_.extract(pending->request.task.get());
    TaskPtr task = node.mapped().request.task;
    permits.push_back(
        RunPermit(shared_from_this(), std::move(node.mapped().request), std::move(*ticket)));
    markWaiting(*task);
  }
  return permits;
}

void RunDispatcher::markWaiting(Task& task) const {
  task.setWaiting(pending_.contains(&task) || retrying_.contains(&task));
}

void RunDispatcher::release() {
  std::vector<RunPermit> next;
  {
    MutexLock lock(outer_.mutex);
    --active_;
    next = startable();
  }
  for (RunPermit& waiting : next) launch(std::move(waiting));
}

void RunDispatcher::pump() {
  std::vector<RunPermit> next;
  {
    MutexLock lock(outer_.mutex);
    next = startable();
  }
  for (RunPermit& waiting : next) launch(std::move(waiting));
}

std::size_t RunDispatcher::queuedRuns() const {
  MutexLock lock(outer_.mutex);
  return pending_.size();
}

std::optional<std::uint64_t> RunDispatcher::queuedRunsGauge() const {
  MutexLock lock(outer_.mutex);
  if (!limit_ && arrivals_ == 0) return std::nullopt;
  return pending_.size();
}

}  // namespace planomat
