// Child processes on Windows: each child runs in a job object of its own, so that a kill ends
// every process the script started; the run thread waits for output, exit and cancel in one
// WaitForMultipleObjects on an overlapped read of a named pipe, the process and an event.

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cwchar>
#include <memory>
#include <string>
#include <utility>

#include "base/mutex.hpp"
#include "base/thread_annotations.hpp"
#include "platform/command_line.hpp"
#include "platform/environment.hpp"
#include "platform/process.hpp"
#include "platform/windows_support.hpp"
#include "platform/windows_text.hpp"

namespace planomat::platform {
namespace {

using windows::failLast;
using windows::Handle;

constexpr DWORD kReadSize = 64 * 1024;
constexpr DWORD kPipeBufferSize = 1 << 20;  // lets a chatty script run ahead of the reader

class WindowsWakeUp final : public WakeUp {
 public:
  explicit WindowsWakeUp(Handle event) : event_(std::move(event)) {}
  void signal() override { ::SetEvent(event_.get()); }
  HANDLE event() const { return event_.get(); }

 private:
  Handle event_;  // manual reset: stays set once signalled
};

// Milliseconds until `until`, rounded up so a wait never ends before it; INFINITE for none.
DWORD millisecondsLeft(std::chrono::steady_clock::time_point until) {
  using namespace std::chrono;
  if (until == steady_clock::time_point::max()) return INFINITE;
  auto left = ceil<milliseconds>(until - steady_clock::now()).count();
  return static_cast<DWORD>(std::clamp<long long>(left, 0, INFINITE - 1));
}

// The pipe is read by one overlapped read at a time into a buffer of our own; what a finished
// read brought and the caller's buffer could not take is handed out first next time.
class WindowsChildProcess final : public ChildProcess {
 public:
  WindowsChildProcess(Handle process, Handle job, Handle output, Handle readDone)
      : process_(std::move(process)),
        job_(std::move(job)),
        output_(std::move(output)),
        readDone_(std::move(readDone)) {}

  ~WindowsChildProcess() override {
    closeOutput();
    if (!collected()) {
      kill();
      [[maybe_unused]] auto ignored = wait();
    }
  }

  Result<ChildEvents> waitForEvents(std::span<char> buffer, const WakeUp* wakeUp,
                                    std::chrono::steady_clock::time_point until) override {
    ChildEvents events{.output = 0, .outputEnded = !output_, .exited = exited_, .woken = false};
    if (handOut(buffer, events)) return events;
    if (output_ && !reading_) {
      if (auto started = startRead(); !started) return std::unexpected(started.error());
      if (!output_) {
        events.outputEnded = true;
        return events;
      }
      if (!reading_) {
        handOut(buffer, events);
        return events;
      }
    }
    // The wake-up first, then the exit: a flood of output must not hide either.
    HANDLE waited[3];
    DWORD count = 0;
    if (wakeUp) waited[count++] = static_cast<const WindowsWakeUp*>(wakeUp)->event();
    if (!exited_) waited[count++] = process_.get();
    if (reading_) waited[count++] = readDone_.get();
    if (count == 0) return events;
    DWORD signalled = ::WaitForMultipleObjects(count, waited, FALSE, millisecondsLeft(until));
    if (signalled == WAIT_TIMEOUT) return events;
    if (signalled >= WAIT_OBJECT_0 + count) return failLast("wait", "child");
    HANDLE which = waited[signalled - WAIT_OBJECT_0];
    if (wakeUp && which == waited[0]) {
      events.woken = true;
    } else if (which == process_.get()) {
      events.exited = exited_ = true;
    } else if (auto finished = finishRead(); !finished) {
      return std::unexpected(finished.error());
    } else {
      events.outputEnded = !output_;
      handOut(buffer, events);
    }
    return events;
  }

  void closeOutput() override {
    if (reading_) {
      ::CancelIoEx(output_.get(), &overlapped_);
      DWORD ignored = 0;
      ::GetOverlappedResult(output_.get(), &overlapped_, &ignored, TRUE);
      reading_ = false;
    }
    output_.reset();
    begin_ = end_ = 0;
  }

  void kill() override {
    MutexLock lock(mutex_);
    if (collected_) return;
    // Without a job (the system refused one) only the interpreter itself can be ended.
    if (job_) {
      ::TerminateJobObject(job_.get(), 1);
    } else {
      ::TerminateProcess(process_.get(), 1);
    }
  }

  Result<std::uint32_t> wait() override {
    DWORD waited = ::WaitForSingleObject(process_.get(), INFINITE);
    DWORD code = 0;
    bool known = waited == WAIT_OBJECT_0 && ::GetExitCodeProcess(process_.get(), &code);
    MutexLock lock(mutex_);
    collected_ = true;
    if (!known) return failLast("wait", "process");
    return static_cast<std::uint32_t>(code);
  }

 private:
  // Starts the next read; one that completes at once leaves its bytes ready to hand out.
  Result<> startRead() {
    if (!readBuffer_) readBuffer_ = std::make_unique_for_overwrite<char[]>(kReadSize);
    overlapped_ = OVERLAPPED{};
    overlapped_.hEvent = readDone_.get();
    if (::ReadFile(output_.get(), readBuffer_.get(), kReadSize, nullptr, &overlapped_)) {
      return finishRead();
    }
    DWORD error = ::GetLastError();
    if (error == ERROR_IO_PENDING) {
      reading_ = true;
      return {};
    }
    if (error == ERROR_BROKEN_PIPE) {
      output_.reset();
      return {};
    }
    return fail("read output: " + systemReason(error));
  }

  // Collects the result of the read under way; a broken pipe means every writer has closed.
  Result<> finishRead() {
    DWORD got = 0;
    bool done = ::GetOverlappedResult(output_.get(), &overlapped_, &got, FALSE);
    DWORD error = done ? ERROR_SUCCESS : ::GetLastError();
    if (error == ERROR_IO_INCOMPLETE) return {};
    reading_ = false;
    if (error == ERROR_BROKEN_PIPE) {
      output_.reset();
      return {};
    }
    if (error != ERROR_SUCCESS) return fail("read output: " + systemReason(error));
    begin_ = 0;
    end_ = got;
    return {};
  }

  bool handOut(std::span<char> buffer, ChildEvents& events) {
    if (begin_ == end_) return false;
    std::size_t size = std::min<std::size_t>(buffer.size(), end_ - begin_);
    std::memcpy(buffer.data(), readBuffer_.get() + begin_, size);
    begin_ += size;
    events.output = size;
    return true;
  }

  bool collected() {
    MutexLock lock(mutex_);
    return collected_;
  }

  Handle process_;
  Handle job_;  // none when the system refused to put the child in a job
  // Only the waiting thread touches the read state and exited_.
  Handle output_;
  Handle readDone_;
  OVERLAPPED overlapped_{};
  bool reading_ = false;
  std::unique_ptr<char[]> readBuffer_;
  std::size_t begin_ = 0, end_ = 0;  // the part of readBuffer_ not handed out yet
  bool exited_ = false;
  Mutex mutex_;
  bool collected_ GUARDED_BY(mutex_) = false;
};

// The attribute list that restricts inheritance to the handles given and, where there is a job,
// creates the child inside it. A job the system does not take this way is left out of the list;
// the child is then put into it after its creation.
class CreationAttributes {
 public:
  CreationAttributes(std::vector<HANDLE> handles, HANDLE job)
      : handles_(std::move(handles)), job_(job) {
    DWORD count = job_ != nullptr ? 2 : 1;
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, count, 0, &size);
    storage_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!::InitializeProcThreadAttributeList(list, count, 0, &size)) return;
    list_ = list;
    if (!::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                     handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      ::DeleteProcThreadAttributeList(std::exchange(list_, nullptr));
      return;
    }
    if (job_ != nullptr) {
      ::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_JOB_LIST, &job_, sizeof job_,
                                  nullptr, nullptr);
    }
  }
  ~CreationAttributes() {
    if (list_ != nullptr) ::DeleteProcThreadAttributeList(list_);
  }
  CreationAttributes(const CreationAttributes&) = delete;
  CreationAttributes& operator=(const CreationAttributes&) = delete;

  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<HANDLE> handles_;
  HANDLE job_;
  std::vector<char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// Our reading end, overlapped, with its completion event; and the child's ends: standard input
// from NUL, standard output and error into the pipe.
struct PipeEnds {
  Handle reader;
  Handle readDone;
  Handle input;
  Handle output;
};

// A pipe name no other pipe of ours has; FILE_FLAG_FIRST_PIPE_INSTANCE refuses one that exists.
std::wstring uniquePipeName() {
  static std::atomic<unsigned long> counter{0};
  return L"\\\\.\\pipe\\planomat-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
         std::to_wstring(counter++) + L"-" + std::to_wstring(::GetTickCount64());
}

Result<PipeEnds> makePipeEnds(const std::string& executable) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  std::wstring name = uniquePipeName();
  PipeEnds ends;
  ends.reader = Handle(::CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0,
      kPipeBufferSize, 0, nullptr));
  if (!ends.reader) return failLast("start", executable);
  ends.output = Handle(::CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inheritable, OPEN_EXISTING,
                                     FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!ends.output) return failLast("start", executable);
  ends.readDone = Handle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!ends.readDone) return failLast("start", executable);
  ends.input = Handle(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    &inheritable, OPEN_EXISTING, 0, nullptr));
  if (!ends.input) return failLast("start", executable);
  return ends;
}

// Our environment block plus the added variables, as a block of UTF-16 texts each ended by a
// zero, the block ended by one more; empty when nothing is added, so the child inherits ours.
std::wstring childEnvironment(const EnvironmentVariables& added) {
  if (added.empty()) return {};
  std::vector<std::string> inherited;
  if (wchar_t* block = ::GetEnvironmentStringsW()) {
    for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
      inherited.push_back(narrow(entry));
    }
    ::FreeEnvironmentStringsW(block);
  }
  std::wstring merged;
  for (const auto& entry : mergedEnvironment(inherited, added, true)) {
    merged += widen(entry);
    merged.push_back(L'\0');
  }
  merged.push_back(L'\0');
  return merged;
}

struct CreatedChild {
  Handle process;
  Handle thread;
};

// Created suspended, so that it starts no process of its own before it is in its job.
Result<CreatedChild> createSuspendedChild(const std::string& executable,
                                          const std::vector<std::string>& arguments,
                                          const EnvironmentVariables& environment,
                                          const std::string& workingDirectory, const PipeEnds& ends,
                                          HANDLE job) {
  CreationAttributes inherited({ends.input.get(), ends.output.get()}, job);
  if (inherited.get() == nullptr) return failLast("start", executable);
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = ends.input.get();
  startup.StartupInfo.hStdOutput = ends.output.get();
  startup.StartupInfo.hStdError = ends.output.get();
  startup.lpAttributeList = inherited.get();
  std::wstring commandLine = widen(windowsCommandLine(executable, arguments));
  std::wstring block = childEnvironment(environment);
  std::wstring directory = widen(workingDirectory);
  PROCESS_INFORMATION created{};
  if (!::CreateProcessW(
          widen(executable).c_str(), commandLine.data(), nullptr, nullptr, TRUE,
          EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED,
          block.empty() ? nullptr : block.data(), directory.empty() ? nullptr : directory.c_str(),
          &startup.StartupInfo, &created)) {
    return failLast("start", executable);
  }
  return CreatedChild{Handle(created.hProcess), Handle(created.hThread)};
}

bool setKillOnClose(HANDLE job, bool kill) {
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = kill ? JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE : 0;
  return ::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
}

// A job of its own for the child; none when the system refuses one (the child is then ended
// alone). Until the child runs, closing the job ends it: should this process die while the child
// is still suspended, the system closes the job and so ends the child instead of leaving it
// suspended for ever.
Handle startingJob() {
  Handle job(::CreateJobObjectW(nullptr, nullptr));
  if (job && setKillOnClose(job.get(), true)) return job;
  return Handle();
}

// The child in its job, running, and the job no longer ending it when closed: an ordinary exit of
// the interpreter, or of this process, must leave the programs it started running. A job that
// cannot be kept is closed, which ends the child and fails the start.
Result<Handle> resumeInJob(const std::string& executable, const CreatedChild& child, Handle job) {
  BOOL inJob = FALSE;
  if (job && !(::IsProcessInJob(child.process.get(), job.get(), &inJob) && inJob) &&
      !::AssignProcessToJobObject(job.get(), child.process.get())) {
    job.reset();
  }
  if (::ResumeThread(child.thread.get()) == static_cast<DWORD>(-1)) {
    auto failure = failLast("start", executable);
    ::TerminateProcess(child.process.get(), 1);
    return failure;
  }
  if (job && !setKillOnClose(job.get(), false)) {
    auto failure = failLast("start", executable);
    ::TerminateJobObject(job.get(), 1);
    return failure;
  }
  return job;
}

}  // namespace

Result<std::unique_ptr<WakeUp>> createWakeUp() {
  Handle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event) return failLast("create", "wake-up");
  return std::make_unique<WindowsWakeUp>(std::move(event));
}

Result<std::unique_ptr<ChildProcess>> startProcess(const std::string& executable,
                                                   const std::vector<std::string>& arguments,
                                                   const EnvironmentVariables& environment,
                                                   const std::string& workingDirectory) {
  if (auto invalid = invalidEnvironmentVariable(environment)) {
    return fail("start " + executable + ": invalid environment variable " + *invalid);
  }
  auto ends = makePipeEnds(executable);
  if (!ends) return std::unexpected(ends.error());
  Handle job = startingJob();
  auto child =
      createSuspendedChild(executable, arguments, environment, workingDirectory, *ends, job.get());
  if (!child) return std::unexpected(child.error());
  auto running = resumeInJob(executable, *child, std::move(job));
  if (!running) return std::unexpected(running.error());
  // Only the child holds the writing end now, so its exit ends the output.
  ends->output.reset();
  return std::make_unique<WindowsChildProcess>(std::move(child->process), std::move(*running),
                                               std::move(ends->reader), std::move(ends->readDone));
}

}  // namespace planomat::platform
