// Windows service mode: the dispatcher connection, the status reports to the Service Control
// Manager, and the service's working directory and log file.

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/mutex.hpp"
#include "platform/service_stop_windows.hpp"
#include "platform/system_service.hpp"

namespace planomat::platform {
namespace {

// Reading tasks.json and preparing the server take well under a second; the stop saves and
// then gives open requests up to 5 seconds.
constexpr DWORD kStartWaitHintMs = 10000;
constexpr DWORD kStopWaitHintMs = 15000;
constexpr DWORD kControlsAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN |
                                    SERVICE_ACCEPT_PRESHUTDOWN | SERVICE_ACCEPT_PARAMCHANGE;

void (*serviceProgram)() = nullptr;
std::atomic<bool> isService = false;

// The status the manager was last told, and the handle to tell it; one report at a time, and
// none after the stop.
Mutex statusMutex;
SERVICE_STATUS_HANDLE statusHandle GUARDED_BY(statusMutex) = nullptr;
SERVICE_STATUS status GUARDED_BY(statusMutex){};

void report(DWORD state, DWORD waitHintMs, DWORD win32ExitCode = NO_ERROR,
            DWORD serviceExitCode = 0) {
  MutexLock lock(statusMutex);
  if (statusHandle == nullptr || status.dwCurrentState == SERVICE_STOPPED) return;
  bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted = state == SERVICE_RUNNING ? kControlsAccepted : 0;
  status.dwWin32ExitCode = win32ExitCode;
  status.dwServiceSpecificExitCode = serviceExitCode;
  status.dwCheckPoint = pending ? status.dwCheckPoint + 1 : 0;
  status.dwWaitHint = waitHintMs;
  ::SetServiceStatus(statusHandle, &status);
}

// A start that fails before a log file is open can only tell the manager.
[[noreturn]] void failStart(DWORD error) {
  report(SERVICE_STOPPED, 0, error);
  std::_Exit(1);
}

DWORD WINAPI onControl(DWORD control, DWORD, void*, void*) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
    case SERVICE_CONTROL_PRESHUTDOWN:
      report(SERVICE_STOP_PENDING, kStopWaitHintMs);
      postStopNotification();
      return NO_ERROR;
    case SERVICE_CONTROL_PARAMCHANGE:
      postReloadNotification();
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

// A service starts in System32; tasks.json and relative script paths belong beside the program.
DWORD enterProgramFolder() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD length = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return ::GetLastError();
    if (length < path.size()) {
      path.resize(length);
      break;
    }
    path.resize(path.size() * 2);
  }
  path.resize(path.find_last_of(L'\\') + 1);
  return ::SetCurrentDirectoryW(path.c_str()) ? NO_ERROR : ::GetLastError();
}

// Standard error, where every log line goes, appended to planomat.log. The system appends at
// each write, and others may read, rename or delete the file meanwhile. The handle is not
// inherited: scripts get their own output pipe.
DWORD appendStandardErrorToLog() {
  HANDLE file = ::CreateFileW(L"planomat.log", FILE_APPEND_DATA,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return ::GetLastError();
  if (!::SetStdHandle(STD_ERROR_HANDLE, file)) return ::GetLastError();
  return NO_ERROR;
}

void WINAPI serviceMain(DWORD, LPWSTR* arguments) {
  SERVICE_STATUS_HANDLE handle = ::RegisterServiceCtrlHandlerExW(arguments[0], onControl, nullptr);
  if (handle == nullptr) std::_Exit(1);
  {
    MutexLock lock(statusMutex);
    statusHandle = handle;
  }
  isService = true;
  report(SERVICE_START_PENDING, kStartWaitHintMs);
  if (DWORD error = enterProgramFolder(); error != NO_ERROR) failStart(error);
  if (DWORD error = appendStandardErrorToLog(); error != NO_ERROR) failStart(error);
  serviceProgram();
  endProcess(0);
}

// The Service Control Manager gives a service no standard handles; a program started from a
// console or by another program has some. Such a start skips the dispatcher, whose refusal
// costs nothing on Windows but waits 10 seconds under Wine while another service runs.
bool hasStandardHandle() {
  for (DWORD stream : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    HANDLE handle = ::GetStdHandle(stream);
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) return true;
  }
  return false;
}

}  // namespace

bool startedAsService() { return isService; }

void runAsServiceWhenStartedByOne(void (*program)()) {
  if (hasStandardHandle()) return;
  serviceProgram = program;
  // The name is not checked for a service that has its process to itself: any name installs.
  wchar_t name[] = L"Planomat";
  SERVICE_TABLE_ENTRYW table[] = {{name, serviceMain}, {nullptr, nullptr}};
  if (::StartServiceCtrlDispatcherW(table)) std::_Exit(0);
  // Otherwise ERROR_FAILED_SERVICE_CONTROLLER_CONNECT: a console or another program started us.
}

void reportServiceRunning() { report(SERVICE_RUNNING, 0); }

void endProcess(int exitStatus) {
  std::fflush(stderr);
  if (exitStatus == 0) {
    report(SERVICE_STOPPED, 0);
  } else {
    report(SERVICE_STOPPED, 0, ERROR_SERVICE_SPECIFIC_ERROR, static_cast<DWORD>(exitStatus));
  }
  std::_Exit(exitStatus);
}

}  // namespace planomat::platform
