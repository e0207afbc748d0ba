#pragma once

#include <memory>

#include <boost/asio/ip/tcp.hpp>

#include "platform/connection_stream.hpp"

namespace planomat::http {

// A connection's bytes straight over its TCP socket.
std::unique_ptr<platform::ConnectionStream> plainStream(boost::asio::ip::tcp::socket socket);

}  // namespace planomat::http
