/*
 * Waits with WSAPoll on a single socket; a closed or reset peer counts as ready, a failed call
 * does not.
 */
#include <winsock2.h>

#include "platform/socket_wait.hpp"

namespace planomat::platform {

bool waitReadable(SocketHandle socket, std::chrono::milliseconds limit) {
  WSAPOLLFD watched{};
  watched.fd = static_cast<SOCKET>(socket);
  watched.events = POLLRDNORM;
  return ::WSAPoll(&watched, 1, static_cast<INT>(limit.count())) > 0;
}

}  // namespace planomat::platform
