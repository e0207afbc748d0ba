#pragma once

// Running under the operating system's service manager. On Windows the Service Control Manager
// starts the program without a console and talks to it through its own calls; elsewhere a
// service manager (systemd) starts an ordinary process that logs to standard error and stops on
// SIGTERM, so there the program is never a service in this sense.

namespace planomat::platform {

// When the service manager started this process, runs `program` as the service and never
// returns: on the service's own thread, with the folder of the executable as the working
// directory and standard error appended to "planomat.log" there. `program` ends the process
// with endProcess. Returns at once when the process was started any other way.
void runAsServiceWhenStartedByOne(void (*program)());

// Tells the service manager, if it started us, that the start is done and that stop requests
// are taken from now on; they arrive as stop notifications (platform.hpp). Call it after
// registerStopNotifications.
void reportServiceRunning();

// Ends the process at once with `status`, after flushing standard error. A service first reports
// itself stopped, with a status other than 0 as its service-specific exit code.
[[noreturn]] void endProcess(int status);

}  // namespace planomat::platform
