#pragma once

// Makes the system tell its programs that the wall clock was set, as far as a test may; one
// source per platform (clock_set_posix.cpp, clock_set_windows.cpp).

#include <string>

namespace planomat::testing {

// Empty once the announcement went out; otherwise why this system gives a test none.
std::string announceWallClockSet();

}  // namespace planomat::testing
