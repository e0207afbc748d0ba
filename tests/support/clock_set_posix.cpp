#include <time.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "support/clock_set.hpp"
#include "support/environment.hpp"

namespace planomat::testing {

// Linux tells of a set clock only when the clock is really set, which takes CAP_SYS_TIME and
// changes the clock of the whole machine: setting it to its own reading steps it back by the
// moment in between. Done only when PLANOMAT_TEST_SET_CLOCK=1 asks for it.
std::string announceWallClockSet() {
  if (environment("PLANOMAT_TEST_SET_CLOCK") != "1") {
    return "the clock is set only with PLANOMAT_TEST_SET_CLOCK=1, as it is the machine's";
  }
  timespec now{};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0 || ::clock_settime(CLOCK_REALTIME, &now) != 0) {
    return std::string("the clock could not be set: ") + std::strerror(errno);
  }
  return {};
}

}  // namespace planomat::testing
