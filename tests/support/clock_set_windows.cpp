#include <windows.h>

#include <string>

#include "support/clock_set.hpp"

namespace planomat::testing {

// Windows sends WM_TIMECHANGE to every top-level window when the time is set; any program may
// send the same broadcast, which leaves the clock as it is.
std::string announceWallClockSet() {
  DWORD_PTR result = 0;
  if (::SendMessageTimeoutW(HWND_BROADCAST, WM_TIMECHANGE, 0, 0, SMTO_ABORTIFHUNG, 5000, &result) ==
      0) {
    return "the broadcast of WM_TIMECHANGE failed: error " + std::to_string(::GetLastError());
  }
  return {};
}

}  // namespace planomat::testing
