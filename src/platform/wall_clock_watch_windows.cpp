// Windows: a hidden top-level window on a thread of its own, which the system sends
// WM_TIMECHANGE to when the time is set. A message-only window would get no broadcast.
//
// A console program that uses windows no longer gets the log-off and shut-down console events;
// Windows sends its windows WM_ENDSESSION instead, which this window passes on as the console
// handler does with those events.

#include <windows.h>

#include <future>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/service_stop_windows.hpp"
#include "platform/wall_clock_watch.hpp"
#include "platform/windows_support.hpp"

namespace planomat::platform {
namespace {

constexpr wchar_t kWindowClass[] = L"PlanomatWallClockWatch";

LRESULT CALLBACK onMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_TIMECHANGE) {
    auto* changed =
        reinterpret_cast<std::function<void()>*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    if (changed) (*changed)();
    return 0;
  }
  // A service takes its stop from the manager, not from a user's log-off.
  if (message == WM_ENDSESSION && wParam && !startedAsService()) {
    postStopNotification();
    // Windows ends the process once this returns; the process ends here when the stop is done,
    // or when the system's own grace period runs out.
    ::Sleep(INFINITE);
  }
  return ::DefWindowProcW(window, message, wParam, lParam);
}

// Once per process; a second registration of the same class fails harmlessly.
bool registerWindowClass() {
  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof windowClass;
  windowClass.lpfnWndProc = onMessage;
  windowClass.hInstance = ::GetModuleHandleW(nullptr);
  windowClass.lpszClassName = kWindowClass;
  return ::RegisterClassExW(&windowClass) != 0 || ::GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

class WindowWatch final : public WallClockWatch {
 public:
  explicit WindowWatch(std::function<void()> changed) : changed_(std::move(changed)) {}

  // Starts the window's thread and waits until its window exists or could not be made.
  Result<> start() {
    std::promise<Result<>> made;
    std::future<Result<>> ready = made.get_future();
    thread_ = std::thread([this, &made] { run(made); });
    Result<> result = ready.get();
    if (!result) thread_.join();
    return result;
  }

  ~WindowWatch() override {
    if (!thread_.joinable()) return;
    ::PostThreadMessageW(threadId_, WM_QUIT, 0, 0);
    thread_.join();
  }

  WindowWatch(const WindowWatch&) = delete;
  WindowWatch& operator=(const WindowWatch&) = delete;

 private:
  void run(std::promise<Result<>>& made) {
    threadId_ = ::GetCurrentThreadId();
    HWND window = ::CreateWindowExW(0, kWindowClass, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                                    ::GetModuleHandleW(nullptr), nullptr);
    if (!window) {
      made.set_value(windows::failLast("CreateWindowEx", "for the clock watch"));
      return;
    }
    ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&changed_));
    // The thread's message queue exists once it has a window, so the quit posted by the
    // destructor cannot be lost.
    made.set_value({});
    MSG message;
    while (::GetMessageW(&message, nullptr, 0, 0) > 0) ::DispatchMessageW(&message);
    ::DestroyWindow(window);
  }

  std::function<void()> changed_;
  DWORD threadId_ = 0;  // written before the start reports back, read after
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<WallClockWatch>> watchWallClock(std::function<void()> changed) {
  if (!registerWindowClass()) return windows::failLast("RegisterClassEx", "for the clock watch");
  auto watch = std::make_unique<WindowWatch>(std::move(changed));
  try {
    if (auto started = watch->start(); !started) return std::unexpected(started.error());
  } catch (const std::system_error& failure) {
    return fail(std::string("clock watch thread: ") + failure.what());
  }
  return watch;
}

}  // namespace planomat::platform
