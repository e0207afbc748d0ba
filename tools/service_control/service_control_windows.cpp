// "service_control <service> paramchange": sends the parameter-change control to a service, as
// "sc control <service> paramchange" does on Windows. Wine's sc has no "control" command, so
// the service check under Wine uses this. A test tool; it never ships.

#include <windows.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 3 || std::strcmp(argv[2], "paramchange") != 0) {
    std::fprintf(stderr, "usage: service_control <service> paramchange\n");
    return 2;
  }
  SC_HANDLE manager = ::OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (manager == nullptr) {
    std::fprintf(stderr, "OpenSCManager: error %lu\n", ::GetLastError());
    return 1;
  }
  // The parameter-change control asks for the pause-and-continue right.
  SC_HANDLE service = ::OpenServiceA(manager, argv[1], SERVICE_PAUSE_CONTINUE);
  if (service == nullptr) {
    std::fprintf(stderr, "OpenService %s: error %lu\n", argv[1], ::GetLastError());
    ::CloseServiceHandle(manager);
    return 1;
  }
  SERVICE_STATUS status{};
  BOOL sent = ::ControlService(service, SERVICE_CONTROL_PARAMCHANGE, &status);
  DWORD error = sent ? 0 : ::GetLastError();
  ::CloseServiceHandle(service);
  ::CloseServiceHandle(manager);
  if (!sent) {
    std::fprintf(stderr, "ControlService: error %lu\n", error);
    return 1;
  }
  return 0;
}
