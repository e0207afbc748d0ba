#include "web/status_watch.hpp"

#include <utility>

#include "web/live_status.hpp"

namespace planomat {

StatusWatch::StatusWatch(Env& env, TaskList tasks, Duration period, int mostStreams)
    : env_(env), tasks_(std::move(tasks)), period_(period), mostStreams_(mostStreams) {}

StatusWatch::Subscription::~Subscription() {
  if (watch_) watch_->unsubscribe();
}

std::optional<StatusWatch::Subscription> StatusWatch::subscribe() {
  MutexLock lock(mutex_);
  if (subscribers_ >= mostStreams_) return std::nullopt;
  ++subscribers_;
  armIfWatched();
  return Subscription(shared_from_this());
}

void StatusWatch::unsubscribe() {
  MutexLock lock(mutex_);
  --subscribers_;
}

// The timer holds the watch weakly, and the chain of looks ends with the last stream.
void StatusWatch::armIfWatched() {
  if (armed_ || closed_ || subscribers_ == 0) return;
  armed_ = true;
  (void)env_.after(period_, [weak = weak_from_this()] {
    auto watch = weak.lock();
    if (!watch) return;
    watch->check();
    MutexLock lock(watch->mutex_);
    watch->armed_ = false;
    watch->armIfWatched();
  });
}

StatusWatch::Seen StatusWatch::seenOf(const TaskPtr& task, const TaskStatus& status) {
  Seen seen{task,
            status.enabled,
            status.running,
            status.waiting,
            status.nextRun.wall,
            status.runStarted.wall,
            status.history.get(),
            status.history ? status.history->size() : 0,
            {}};
  if (status.history && !status.history->empty()) seen.newest = status.history->front().Time.wall;
  return seen;
}

void StatusWatch::check() {
  MutexLock order(checking_);
  TimePoint now = env_.now();
  std::vector<TaskPtr> tasks = tasks_();
  std::vector<Seen> seen;
  std::vector<TaskStatus> statuses;
  seen.reserve(tasks.size());
  statuses.reserve(tasks.size());
  for (const TaskPtr& task : tasks) {
    statuses.push_back(task->snapshot(now));
    seen.push_back(seenOf(task, statuses.back()));
  }
  std::string zone = zoneJson(now.wall);

  MutexLock lock(mutex_);
  bool reset = !looked_ || zone != zone_ || seen.size() != seen_.size();
  for (std::size_t i = 0; !reset && i < seen.size(); ++i) reset = seen[i].task != seen_[i].task;
  std::uint64_t next = version_ + 1;
  bool any = reset;
  if (reset) {
    texts_.assign(seen.size(), nullptr);
    changedIn_.assign(seen.size(), next);
    seen_.assign(seen.size(), Seen{});
    reset_ = next;
    zone_ = std::move(zone);
  }
  for (std::size_t i = 0; i < seen.size(); ++i) {
    if (!reset && seen[i] == seen_[i]) continue;
    // Rendered under the watch's lock, which no task's lock is ever taken inside of; the text
    // is short (the newest runs only, without outputs).
    texts_[i] = std::make_shared<const std::string>(taskStateJson(statuses[i], kStripRuns));
    changedIn_[i] = next;
    seen_[i] = std::move(seen[i]);
    any = true;
  }
  looked_ = true;
  if (!any) return;
  version_ = next;
  changed_.notifyAll();
}

StatusWatch::View StatusWatch::viewLocked() const {
  return View{version_, reset_, zone_, texts_, changedIn_, closed_};
}

StatusWatch::View StatusWatch::current() {
  bool looked = false;
  {
    MutexLock lock(mutex_);
    looked = looked_;
  }
  if (!looked) check();
  MutexLock lock(mutex_);
  return viewLocked();
}

std::shared_ptr<const std::string> StatusWatch::document() {
  current();
  MutexLock lock(mutex_);
  if (!document_ || documentVersion_ != version_) {
    std::vector<std::string> tasks;
    tasks.reserve(texts_.size());
    for (const auto& text : texts_) tasks.push_back(text ? *text : std::string("null"));
    document_ = std::make_shared<const std::string>(statusJson(zone_, tasks));
    documentVersion_ = version_;
  }
  return document_;
}

StatusWatch::View StatusWatch::waitPast(std::uint64_t seen, std::chrono::milliseconds limit) {
  MutexLock lock(mutex_);
  changed_.waitFor(mutex_, limit, [&]() REQUIRES(mutex_) { return closed_ || version_ > seen; });
  return viewLocked();
}

void StatusWatch::close() {
  MutexLock lock(mutex_);
  closed_ = true;
  changed_.notifyAll();
}

}  // namespace planomat
