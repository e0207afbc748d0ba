#pragma once

#include <string>
#include <string_view>

#include "http/http.hpp"
#include "service/service.hpp"
#include "web/web_request.hpp"

namespace planomat {

// The plain-text error response: the message and a line feed, "text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff".
void writeError(http::ResponseWriter& response, std::string_view message, int status);

// Passes a request on only with the configured Basic Auth credentials.
http::Handler basicAuth(const Service& service, http::Handler next);

// Passes a request on only if it is a POST that carries the CSRF token; `next` reads the form
// fields that the check collected.
http::Handler requirePOST(const Service& service, WebHandler next);

// The token from the "csrf_token" form value, else the "X-CSRF-Token" header, must begin with
// the secret.
bool validateCSRF(const Service& service, WebRequest& request);

}  // namespace planomat
