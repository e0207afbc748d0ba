#pragma once

// Requests from chosen addresses of the loopback network, which Linux answers on all of 127/8,
// so that a server sees as many different clients as a test needs.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/address_v4.hpp>
#include <cstdlib>
#include <string>
#include <string_view>

#include "support/loopback_client.hpp"

namespace planomat::testing {

// The n-th client address from 127.1.0.0 on, clear of the 127.0.0.x of a test's own requests.
inline boost::asio::ip::address_v4 loopbackSource(int n) {
  return boost::asio::ip::address_v4((127u << 24) + (1u << 16) + static_cast<unsigned>(n));
}

// One request from `from` on a connection of its own, by plain sockets to keep 100,000 of them
// cheap; the status of the answer, 0 when none came within the time limit.
inline int statusFrom(unsigned short port, const boost::asio::ip::address_v4& from,
                      std::string_view authorization, std::string_view target = "/metrics") {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  // Closed with a reset, so that 100,000 closed connections leave no TIME_WAIT behind.
  linger abort{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(from.to_uint());
  sockaddr_in server = local;
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  server.sin_port = htons(port);
  std::string request = rawRequest("GET", target, authorization);
  std::string answer;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    char chunk[512];
    // The status line is all that is read.
    while (answer.find("\r\n") == std::string::npos) {
      ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
      if (got <= 0) break;
      answer.append(chunk, static_cast<std::size_t>(got));
    }
  }
  ::close(fd);
  return answer.starts_with("HTTP/1.1 ") ? std::atoi(answer.c_str() + 9) : 0;
}

}  // namespace planomat::testing
