#pragma once

// Turning a host:port text into an open listening socket.

#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "base/error.hpp"

namespace planomat::http {

struct HostPort {
  std::string host;
  std::string port;
};

// Splits "host:port", "[v6]:port" or ":port"; the error is the reason alone, such as
// "missing port in address".
Result<HostPort> splitHostPort(std::string_view address);

// Resolves, binds and listens. Errors read "listen tcp <address>: <step>: <reason>".
Result<> openListener(boost::asio::ip::tcp::acceptor& acceptor, std::string_view address);

// A system error's text in lower case at its start: "address already in use".
std::string reasonText(const boost::system::error_code& error);

}  // namespace planomat::http
