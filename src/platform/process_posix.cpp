// Child processes on POSIX (Linux): a process group per child, so that a kill ends every
// process the script started and left in the group; the run thread waits for output, exit and
// cancel in one poll on the pipe, a pidfd and an eventfd.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <ctime>

#include "base/mutex.hpp"
#include "base/thread_annotations.hpp"
#include "platform/environment.hpp"
#include "platform/posix_support.hpp"
#include "platform/process.hpp"

namespace planomat::platform {
namespace {

using posix::failErrno;
using posix::FileDescriptor;
using posix::reason;
using posix::retryOnInterrupt;

class PosixWakeUp final : public WakeUp {
 public:
  explicit PosixWakeUp(FileDescriptor fd) : fd_(std::move(fd)) {}

  void signal() override {
    std::uint64_t one = 1;
    // A full counter is still readable, which is all a waiter looks at.
    [[maybe_unused]] ssize_t written = ::write(fd_.get(), &one, sizeof one);
  }

  int fd() const { return fd_.get(); }

 private:
  FileDescriptor fd_;
};

// The time left until `until` for ppoll; none for a wait without end.
std::optional<timespec> timeLeft(std::chrono::steady_clock::time_point until) {
  using namespace std::chrono;
  if (until == steady_clock::time_point::max()) return std::nullopt;
  auto left = std::max(duration_cast<nanoseconds>(until - steady_clock::now()), nanoseconds(0));
  auto whole = duration_cast<seconds>(left);
  return timespec{.tv_sec = static_cast<time_t>(whole.count()),
                  .tv_nsec = static_cast<long>((left - whole).count())};
}

// A child's exit may only be collected while no kill() is under way, so that a kill never
// reaches a process id, or a group id, that the system has already handed to someone else.
class PosixChildProcess final : public ChildProcess {
 public:
  PosixChildProcess(pid_t pid, FileDescriptor exit, FileDescriptor output)
      : pid_(pid), exit_(std::move(exit)), output_(std::move(output)) {}

  ~PosixChildProcess() override {
    closeOutput();
    if (!collected()) {
      kill();
      [[maybe_unused]] auto ignored = wait();
    }
  }

  Result<ChildEvents> waitForEvents(std::span<char> buffer, const WakeUp* wakeUp,
                                    std::chrono::steady_clock::time_point until) override {
    ChildEvents events{.output = 0, .outputEnded = !output_, .exited = exited_, .woken = false};
    pollfd watched[3];
    nfds_t count = 0;
    auto watch = [&](int fd) {
      watched[count] = pollfd{.fd = fd, .events = POLLIN, .revents = 0};
      return static_cast<int>(count++);
    };
    int outputSlot = output_ ? watch(output_.get()) : -1;
    int exitSlot = !exited_ ? watch(exit_.get()) : -1;
    int wakeSlot = wakeUp ? watch(static_cast<const PosixWakeUp*>(wakeUp)->fd()) : -1;
    if (count == 0) return events;

    std::optional<timespec> left = timeLeft(until);
    int ready = ::ppoll(watched, count, left ? &*left : nullptr, nullptr);
    if (ready < 0 && errno == EINTR) return events;
    if (ready < 0) return failErrno("poll", "child " + std::to_string(pid_));
    if (outputSlot >= 0 && watched[outputSlot].revents != 0) {
      if (auto read = readOutputInto(buffer, events); !read) return std::unexpected(read.error());
    }
    if (exitSlot >= 0 && watched[exitSlot].revents != 0) events.exited = exited_ = true;
    if (wakeSlot >= 0 && watched[wakeSlot].revents != 0) events.woken = true;
    return events;
  }

  void closeOutput() override { output_.reset(); }

  void kill() override {
    MutexLock lock(mutex_);
    if (collected_) return;
    killed_ = true;
    // The group's id is the child's own, which stays taken until we collect the exit. The child
    // itself is named as well, in case it has left its group.
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
  }

  Result<std::uint32_t> wait() override {
    // Wait for the exit without collecting it: kill() stays safe until we hold the lock.
    siginfo_t info{};
    int waited = retryOnInterrupt([&] { return ::waitid(P_PID, pid_, &info, WEXITED | WNOWAIT); });
    MutexLock lock(mutex_);
    if (waited != 0) {
      collected_ = true;  // someone else collected it; the id may already be reused
      return failErrno("wait", std::to_string(pid_));
    }
    int status = 0;
    pid_t reaped = retryOnInterrupt([&] { return ::waitpid(pid_, &status, 0); });
    collected_ = true;
    if (reaped != pid_) return failErrno("wait", std::to_string(pid_));
    return exitCode(status);
  }

 private:
  // One read of what the pipe holds; its end closes our side, so it is not watched again.
  Result<> readOutputInto(std::span<char> buffer, ChildEvents& events) {
    ssize_t got =
        retryOnInterrupt([&] { return ::read(output_.get(), buffer.data(), buffer.size()); });
    if (got > 0) {
      events.output = static_cast<std::size_t>(got);
    } else if (got == 0) {
      output_.reset();
      events.outputEnded = true;
    } else if (errno != EAGAIN) {
      return failErrno("read", "output");
    }
    return {};
  }

  bool collected() {
    MutexLock lock(mutex_);
    return collected_;
  }

  // A kill by us reads as exit code 1, as on Windows; any other fatal signal as 128 + signal.
  std::uint32_t exitCode(int status) const REQUIRES(mutex_) {
    if (WIFEXITED(status)) return static_cast<std::uint32_t>(WEXITSTATUS(status));
    int signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    if (killed_ && signal == SIGKILL) return 1;
    return static_cast<std::uint32_t>(128 + signal);
  }

  const pid_t pid_;
  const FileDescriptor exit_;  // the pidfd: readable once the child has exited
  FileDescriptor output_;      // only the waiting thread touches it and exited_
  bool exited_ = false;
  Mutex mutex_;
  bool collected_ GUARDED_BY(mutex_) = false;
  bool killed_ GUARDED_BY(mutex_) = false;
};

class SpawnActions {
 public:
  SpawnActions() { ::posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { ::posix_spawnattr_init(&attributes_); }
  ~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

// Standard input from the null device, both output streams into the pipe, nothing else open;
// then the working directory, when one is given.
bool describeChildFiles(SpawnActions& actions, int outputWriter,
                        const std::string& workingDirectory) {
  if (!workingDirectory.empty() &&
      ::posix_spawn_file_actions_addchdir_np(actions.get(), workingDirectory.c_str()) != 0) {
    return false;
  }
  return ::posix_spawn_file_actions_adddup2(actions.get(), outputWriter, STDOUT_FILENO) == 0 &&
         ::posix_spawn_file_actions_adddup2(actions.get(), outputWriter, STDERR_FILENO) == 0 &&
         ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY,
                                            0) == 0 &&
         ::posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1) == 0;
}

// The child starts in a process group of its own, with no blocked signals and the default
// handling of those we may change. Its own group also keeps a Ctrl+C at our terminal away from
// it, as from a script run by the Windows build.
bool describeChildStart(SpawnAttributes& attributes) {
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int signal : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) {
    sigaddset(&defaults, signal);
  }
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP;
  return ::posix_spawnattr_setflags(attributes.get(), flags) == 0 &&
         ::posix_spawnattr_setsigmask(attributes.get(), &none) == 0 &&
         ::posix_spawnattr_setsigdefault(attributes.get(), &defaults) == 0 &&
         ::posix_spawnattr_setpgroup(attributes.get(), 0) == 0;
}

// Our environment plus the added variables, as "NAME=value" texts.
std::vector<std::string> childEnvironment(const EnvironmentVariables& added) {
  std::vector<std::string> inherited;
  for (char** entry = environ; *entry != nullptr; ++entry) inherited.emplace_back(*entry);
  return mergedEnvironment(inherited, added, false);
}

// Forks and executes; an exec failure comes back as the error number.
int spawn(pid_t& pid, const std::string& executable, const std::vector<std::string>& arguments,
          const EnvironmentVariables& environment, const std::string& workingDirectory,
          int outputWriter) {
  SpawnActions actions;
  SpawnAttributes attributes;
  if (!describeChildFiles(actions, outputWriter, workingDirectory) ||
      !describeChildStart(attributes)) {
    return ENOMEM;
  }
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(executable.c_str()));
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  if (environment.empty()) {
    return ::posix_spawn(&pid, executable.c_str(), actions.get(), attributes.get(), argv.data(),
                         environ);
  }
  std::vector<std::string> entries = childEnvironment(environment);
  std::vector<char*> envp;
  for (auto& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  return ::posix_spawn(&pid, executable.c_str(), actions.get(), attributes.get(), argv.data(),
                       envp.data());
}

// Ends a child we could not give a pidfd, whose tree we then could not supervise.
void killAndCollect(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  int status = 0;
  retryOnInterrupt([&] { return ::waitpid(pid, &status, 0); });
}

}  // namespace

Result<std::unique_ptr<WakeUp>> createWakeUp() {
  FileDescriptor fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!fd) return failErrno("create", "wake-up");
  return std::make_unique<PosixWakeUp>(std::move(fd));
}

Result<std::unique_ptr<ChildProcess>> startProcess(const std::string& executable,
                                                   const std::vector<std::string>& arguments,
                                                   const EnvironmentVariables& environment,
                                                   const std::string& workingDirectory) {
  if (auto invalid = invalidEnvironmentVariable(environment)) {
    return fail("start " + executable + ": invalid environment variable " + *invalid);
  }
  int pipeEnds[2];
  if (::pipe2(pipeEnds, O_CLOEXEC) != 0) return failErrno("start", executable);
  FileDescriptor reader(pipeEnds[0]);
  FileDescriptor writer(pipeEnds[1]);
  // A larger pipe lets a chatty script run ahead of the reader; refusal only costs speed.
  ::fcntl(reader.get(), F_SETPIPE_SZ, 1 << 20);
  pid_t pid = -1;
  int failed = spawn(pid, executable, arguments, environment, workingDirectory, writer.get());
  writer.reset();  // the child holds its own copy; ours would keep the output from ending
  if (failed != 0) return fail("start " + executable + ": " + reason(failed));
  FileDescriptor exit(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!exit) {
    auto failure = failErrno("start " + executable + ":", "pidfd_open");
    killAndCollect(pid);
    return failure;
  }
  ::fcntl(reader.get(), F_SETFL, O_NONBLOCK);
  return std::make_unique<PosixChildProcess>(pid, std::move(exit), std::move(reader));
}

}  // namespace planomat::platform
