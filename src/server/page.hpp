#pragma once

#include <string>

#include "common/error.hpp"
#include "server/http.hpp"
#include "service/service.hpp"

namespace planomat {

// Parses the embedded page template once; called at program initialisation, before the
// configuration is read. A failure ends the start with exit status 2.
Result<> loadPageTemplate();

// Renders the dashboard straight into the response, whatever the request.
void handleIndex(const Service& service, http::ResponseWriter& response, http::Request& request);

// The page token: the CSRF secret followed by ":1".
std::string csrfToken(const Service& service);

}  // namespace planomat
