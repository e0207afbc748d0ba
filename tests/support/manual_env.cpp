#include "support/manual_env.hpp"

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

namespace planomat::testing {

using SteadyTime = std::chrono::steady_clock::time_point;

// When a call is due, and its place among the calls due at that instant.
using CallKey = std::pair<SteadyTime, std::uint64_t>;

namespace {

class Call;
class Listener;

}  // namespace

struct ManualEnv::Clock {
  Mutex mutex;
  Duration elapsed GUARDED_BY(mutex){};    // since the env was made
  Duration wallShift GUARDED_BY(mutex){};  // the wall clock's changes on top
  std::uint64_t armed GUARDED_BY(mutex) = 0;
  std::map<CallKey, std::shared_ptr<Call>> pending GUARDED_BY(mutex);
  std::uint64_t watchesBegun GUARDED_BY(mutex) = 0;
  std::map<std::uint64_t, std::shared_ptr<Listener>> watches GUARDED_BY(mutex);

  SteadyTime mono() const REQUIRES(mutex) { return kStartMono + elapsed; }

  // Forward only: a call due before the reading (armed with no delay) fires at the reading.
  void moveTo(SteadyTime at) REQUIRES(mutex) {
    if (at > mono()) elapsed = at - kStartMono;
  }
};

namespace {

// One pending call. Whoever claims it first, the firing or a stop, decides its fate; the
// action runs and is dropped outside every lock, so a stop never waits for it.
class Call final : public Timer::PendingCall {
 public:
  Call(std::weak_ptr<ManualEnv::Clock> clock, CallKey key, std::function<void()> action)
      : clock_(std::move(clock)), key_(key), action_(std::move(action)) {}

  void stop() override {
    std::optional<std::function<void()>> dropped = claim();
    if (!dropped) return;
    if (auto clock = clock_.lock()) {
      MutexLock lock(clock->mutex);
      clock->pending.erase(key_);
    }
  }

  void fire() {
    std::optional<std::function<void()>> action = claim();
    if (action && *action) (*action)();
  }

 private:
  std::optional<std::function<void()>> claim() {
    MutexLock lock(mutex_);
    if (done_) return std::nullopt;
    done_ = true;
    return std::exchange(action_, nullptr);  // a moved-from one may keep its captures
  }

  const std::weak_ptr<ManualEnv::Clock> clock_;
  const CallKey key_;
  Mutex mutex_;
  bool done_ GUARDED_BY(mutex_) = false;
  std::function<void()> action_ GUARDED_BY(mutex_);
};

// What a wall-clock watch is told through. Its lock is held while it is told, so that the end
// of its watch waits for a call under way, as the real watch's end does.
class Listener {
 public:
  explicit Listener(std::function<void()> changed) : changed_(std::move(changed)) {}

  void tell() {
    MutexLock lock(mutex_);
    if (!ended_ && changed_) changed_();
  }

  void end() {
    MutexLock lock(mutex_);
    ended_ = true;
  }

 private:
  Mutex mutex_;
  bool ended_ GUARDED_BY(mutex_) = false;
  const std::function<void()> changed_;
};

// The handle of one watch; it may outlive the env.
class Watch final : public platform::WallClockWatch {
 public:
  Watch(std::weak_ptr<ManualEnv::Clock> clock, std::uint64_t key,
        std::shared_ptr<Listener> listener)
      : clock_(std::move(clock)), key_(key), listener_(std::move(listener)) {}

  ~Watch() override {
    if (auto clock = clock_.lock()) {
      MutexLock lock(clock->mutex);
      clock->watches.erase(key_);
    }
    listener_->end();
  }

 private:
  const std::weak_ptr<ManualEnv::Clock> clock_;
  const std::uint64_t key_;
  const std::shared_ptr<Listener> listener_;
};

// The delay's end, the clock's end for a delay beyond it.
SteadyTime dueAfter(SteadyTime now, Duration delay) {
  if (delay <= Duration::zero()) return now;
  auto ticks = std::chrono::duration_cast<SteadyTime::duration>(delay);
  if (ticks > SteadyTime::max() - now) return SteadyTime::max();
  return now + ticks;
}

// Takes the earliest call due by `until` out of the queue and sets the clock to its instant.
std::shared_ptr<Call> takeDue(ManualEnv::Clock& clock, SteadyTime until) {
  MutexLock lock(clock.mutex);
  if (clock.pending.empty()) return nullptr;
  auto first = clock.pending.begin();
  if (first->first.first > until) return nullptr;
  clock.moveTo(first->first.first);
  std::shared_ptr<Call> call = std::move(first->second);
  clock.pending.erase(first);
  return call;
}

}  // namespace

ManualEnv::ManualEnv()
    : clock_(std::make_shared<Clock>()),
      configFiles_(&platform::realFileSystem()),
      historyFiles_(&platform::realHistoryFileSystem()) {}

ManualEnv::~ManualEnv() {
  std::map<CallKey, std::shared_ptr<Call>> dropped;
  {
    MutexLock lock(clock_->mutex);
    dropped.swap(clock_->pending);
  }
  // A timer handle that outlives the env can still be stopped; it finds nothing to fire.
  for (auto& [key, call] : dropped) call->stop();
}

TimePoint ManualEnv::now() const {
  MutexLock lock(clock_->mutex);
  auto wall = std::chrono::system_clock::time_point(kStartWall) +
              std::chrono::duration_cast<std::chrono::system_clock::duration>(clock_->elapsed +
                                                                              clock_->wallShift);
  return TimePoint{wall, clock_->mono()};
}

Timer ManualEnv::after(Duration delay, std::function<void()> action) {
  MutexLock lock(clock_->mutex);
  CallKey key{dueAfter(clock_->mono(), delay), clock_->armed++};
  auto call = std::make_shared<Call>(clock_, key, std::move(action));
  clock_->pending.emplace(key, call);
  return Timer(std::move(call));
}

void ManualEnv::advance(Duration span) {
  SteadyTime until;
  {
    MutexLock lock(clock_->mutex);
    until = dueAfter(clock_->mono(), span);
  }
  while (std::shared_ptr<Call> call = takeDue(*clock_, until)) call->fire();
  MutexLock lock(clock_->mutex);
  clock_->moveTo(until);
}

Result<std::unique_ptr<platform::WallClockWatch>> ManualEnv::watchWallClock(
    std::function<void()> changed) {
  MutexLock lock(clock_->mutex);
  std::uint64_t key = clock_->watchesBegun++;
  auto listener = std::make_shared<Listener>(std::move(changed));
  clock_->watches.emplace(key, listener);
  return std::make_unique<Watch>(clock_, key, std::move(listener));
}

void ManualEnv::shiftWallClock(Duration offset) {
  std::vector<std::shared_ptr<Listener>> told;
  {
    MutexLock lock(clock_->mutex);
    clock_->wallShift += offset;
    for (const auto& [key, listener] : clock_->watches) told.push_back(listener);
  }
  for (const auto& listener : told) listener->tell();
}

std::optional<Duration> ManualEnv::nextDue() const {
  MutexLock lock(clock_->mutex);
  if (clock_->pending.empty()) return std::nullopt;
  return clock_->pending.begin()->first.first - clock_->mono();
}

std::size_t ManualEnv::pendingTimers() const {
  MutexLock lock(clock_->mutex);
  return clock_->pending.size();
}

Result<> ManualEnv::runProcess(const std::string& executable,
                               const std::vector<std::string>& arguments, const Deadline& deadline,
                               ScriptOutput& output,
                               const platform::EnvironmentVariables& environment,
                               const ProcessOptions& options) {
  if (auto allowed = deadline.allowsStart(); !allowed) return allowed;
  ScriptedProcess process;
  {
    MutexLock lock(processMutex_);
    ++starts_;
    process = process_;
  }
  if (!process) return {};
  return process(ProcessCall{executable, arguments, deadline, output, environment, options});
}

void ManualEnv::scriptProcesses(ScriptedProcess process) {
  MutexLock lock(processMutex_);
  process_ = std::move(process);
}

std::size_t ManualEnv::processStarts() const {
  MutexLock lock(processMutex_);
  return starts_;
}

void Gate::pass() {
  MutexLock lock(mutex_);
  ++arrived_;
  changed_.notifyAll();
  changed_.wait(mutex_, [this]() REQUIRES(mutex_) { return open_; });
}

void Gate::open() {
  {
    MutexLock lock(mutex_);
    open_ = true;
  }
  changed_.notifyAll();
}

bool Gate::waitForArrivals(std::size_t count, std::chrono::steady_clock::duration limit) {
  MutexLock lock(mutex_);
  return changed_.waitFor(mutex_, limit, [&]() REQUIRES(mutex_) { return arrived_ >= count; });
}

}  // namespace planomat::testing
