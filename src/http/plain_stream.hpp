#pragma once

#include <memory>

#include <boost/asio/ip/tcp.hpp>

#include "platform/connection_stream.hpp"
#include "platform/noticing_socket.hpp"

namespace planomat::http {

// A connection's bytes straight over its TCP socket; `beforeWait` is told before one of its
// synchronous reads or writes waits.
std::unique_ptr<platform::ConnectionStream> plainStream(boost::asio::ip::tcp::socket socket,
                                                        platform::WaitNotice beforeWait);

}  // namespace planomat::http
