#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace planomat::testing {

// A loopback port that was free a moment ago, for a program that must be told its port.
inline unsigned short freePort() {
  boost::asio::io_context context;
  boost::asio::ip::tcp::acceptor probe(
      context, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  return probe.local_endpoint().port();
}

}  // namespace planomat::testing
