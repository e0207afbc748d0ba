#pragma once

// A thread that nobody joins: it runs its job and ends by itself.

#include <functional>

namespace planomat::platform {

// Runs `job` on a new thread of its own; false when no thread could be made, in which case the
// job is dropped unrun. std::thread's detach is avoided on Windows: MinGW's thread library
// crashes when a detached thread has ended before the detach.
bool startDetachedThread(std::function<void()> job);

}  // namespace planomat::platform
