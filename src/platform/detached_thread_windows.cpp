// Windows: the system's own thread start, whose handle is closed at once. The C runtime's
// start keeps its per-thread state right for the job.

#include <windows.h>

#include <process.h>

#include <exception>
#include <memory>
#include <new>
#include <utility>

#include "platform/detached_thread.hpp"

namespace planomat::platform {
namespace {

unsigned __stdcall runJob(void* argument) {
  std::unique_ptr<std::function<void()>> job(static_cast<std::function<void()>*>(argument));
  try {
    (*job)();
  } catch (...) {
    std::terminate();  // as a std::thread does with an exception that leaves its function
  }
  return 0;
}

}  // namespace

bool startDetachedThread(std::function<void()> job) {
  auto* owned = new (std::nothrow) std::function<void()>(std::move(job));
  if (owned == nullptr) return false;
  auto handle = ::_beginthreadex(nullptr, 0, runJob, owned, 0, nullptr);
  if (handle == 0) {
    delete owned;
    return false;
  }
  ::CloseHandle(reinterpret_cast<HANDLE>(handle));
  return true;
}

}  // namespace planomat::platform
