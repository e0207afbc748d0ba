#pragma once

// A short, bounded wait for a socket to have input, for a thread that would rather keep a
// connection for the next request than hand it over when it comes right away.

#include <chrono>
#include <cstdint>

namespace planomat::platform {

// A socket's native handle, as the networking library gives it.
using SocketHandle = std::uintptr_t;

// True once the socket has input, or its peer closed or reset it (a read then says which);
// false when `limit` passed first or the wait failed.
bool waitReadable(SocketHandle socket, std::chrono::milliseconds limit);

}  // namespace planomat::platform
