#pragma once

// Tells a program that the user's session ends, as a log-off does; one source per platform
// (session_end_posix.cpp, session_end_windows.cpp).

#include <cstdint>
#include <string>

namespace planomat::testing {

// Empty once the process's top-level windows were told; otherwise why this system cannot.
std::string endSessionOf(std::uint32_t process);

}  // namespace planomat::testing
