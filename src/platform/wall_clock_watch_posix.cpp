// Linux: a timer on the real-time clock, armed for an absolute time that never comes, with
// TFD_TIMER_CANCEL_ON_SET; the kernel wakes its reader with ECANCELED whenever the clock is set.

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/posix_support.hpp"
#include "platform/wall_clock_watch.hpp"

namespace planomat::platform {
namespace {

using posix::FileDescriptor;

// Far beyond any date the clock reaches; the kernel takes it as the end of its range.
constexpr std::time_t kNever = std::time_t{1} << 40;

// Arms the timer anew; after a set it must be armed again to notice the next one.
bool arm(int timer) {
  itimerspec never{};
  never.it_value.tv_sec = kNever;
  return ::timerfd_settime(timer, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &never, nullptr) ==
         0;
}

class TimerfdWatch final : public WallClockWatch {
 public:
  TimerfdWatch(FileDescriptor timer, FileDescriptor stop, std::function<void()> changed)
      : timer_(std::move(timer)), stop_(std::move(stop)), changed_(std::move(changed)) {
    thread_ = std::thread([this] { watch(); });
  }

  ~TimerfdWatch() override {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t wrote =
        posix::retryOnInterrupt([&] { return ::write(stop_.get(), &one, sizeof one); });
    thread_.join();
  }

  TimerfdWatch(const TimerfdWatch&) = delete;
  TimerfdWatch& operator=(const TimerfdWatch&) = delete;

 private:
  void watch() {
    for (;;) {
      pollfd waits[2] = {{timer_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
      if (posix::retryOnInterrupt([&] { return ::poll(waits, 2, -1); }) < 0) return;
      if (waits[1].revents != 0) return;
      if (waits[0].revents == 0) continue;
      std::uint64_t expirations = 0;
      ssize_t got = ::read(timer_.get(), &expirations, sizeof expirations);
      if (got < 0 && errno == ECANCELED) {
        if (!arm(timer_.get())) return;
        changed_();
      } else if (got >= 0 && !arm(timer_.get())) {
        return;  // the end of the clock's range passed after all
      }
    }
  }

  FileDescriptor timer_;
  FileDescriptor stop_;
  std::function<void()> changed_;
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<WallClockWatch>> watchWallClock(std::function<void()> changed) {
  FileDescriptor timer(::timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC | TFD_NONBLOCK));
  if (!timer) return posix::failErrno("timerfd_create", "CLOCK_REALTIME");
  if (!arm(timer.get())) return posix::failErrno("timerfd_settime", "TFD_TIMER_CANCEL_ON_SET");
  FileDescriptor stop(::eventfd(0, EFD_CLOEXEC));
  if (!stop) return posix::failErrno("eventfd", "for the clock watch");
  try {
    return std::make_unique<TimerfdWatch>(std::move(timer), std::move(stop), std::move(changed));
  } catch (const std::system_error& failure) {
    return fail(std::string("clock watch thread: ") + failure.what());
  }
}

}  // namespace planomat::platform
