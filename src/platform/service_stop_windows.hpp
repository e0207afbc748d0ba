#pragma once

// Between the Windows service code and the stop-notification queue of platform_windows.cpp.

namespace planomat::platform {

// Puts a stop notification into the queue, as Ctrl+C does; dropped when one waits already.
void postStopNotification();

// Puts a reload notification into its queue; dropped when one waits already or none was
// registered.
void postReloadNotification();

// Whether the Service Control Manager started this process. A service takes its stop requests
// from the manager only: console events would reach it at every user's log-off.
bool startedAsService();

}  // namespace planomat::platform
