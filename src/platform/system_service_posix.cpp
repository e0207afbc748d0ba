// Not a service: a POSIX service manager runs the program as it runs from a shell.

#include <cstdio>
#include <cstdlib>

#include "platform/system_service.hpp"

namespace planomat::platform {

void runAsServiceWhenStartedByOne(void (*)()) {}

void reportServiceRunning() {}

void endProcess(int status) {
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace planomat::platform
