#pragma once

// The server's accepted sockets, found among this process's descriptors, for tests that look
// at their options.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <string>
#include <vector>

namespace planomat::testing {

// The port a socket is bound to, or 0.
inline unsigned short localPort(int fd) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
  if (address.sin_family != AF_INET) return 0;
  return ntohs(address.sin_port);
}

inline bool isListening(int fd) {
  int listening = 0;
  socklen_t size = sizeof listening;
  return ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening != 0;
}

// Those of this process bound to `port`, other than the listener. The clients' own sockets
// have other local ports.
inline std::vector<int> acceptedSockets(unsigned short port) {
  std::vector<int> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(entry.path().filename().string());
    if (localPort(fd) == port && !isListening(fd)) found.push_back(fd);
  }
  return found;
}

}  // namespace planomat::testing
