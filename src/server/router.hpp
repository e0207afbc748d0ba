#pragma once

#include "server/http.hpp"
#include "service/service.hpp"

namespace planomat {

// The server's one handler: the route table with its guards, the whole behind Basic Auth.
http::Handler buildRouter(Service& service);

}  // namespace planomat
