/*
 * Waits with poll on a single descriptor; an error or hang-up counts as ready too, without being
 * asked for.
 */
#include <poll.h>

#include <cerrno>

#include "platform/socket_wait.hpp"

namespace planomat::platform {

bool waitReadable(SocketHandle socket, std::chrono::milliseconds limit) {
  pollfd watched{.fd = static_cast<int>(socket), .events = POLLIN, .revents = 0};
  int ready = 0;
  do {
    ready = ::poll(&watched, 1, static_cast<int>(limit.count()));
  } while (ready < 0 && errno == EINTR);
  return ready > 0;
}

}  // namespace planomat::platform
