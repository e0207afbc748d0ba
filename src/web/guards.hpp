#pragma once

#include <string>
#include <string_view>

#include "access/role.hpp"
#include "http/http.hpp"
#include "service/service.hpp"
#include "web/authorized_request.hpp"
#include "web/web_request.hpp"

namespace planomat {

// The plain-text error response: the message and a line feed, "text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff".
void writeError(http::ResponseWriter& response, std::string_view message, int status);

// Passes a request on only with the credentials of an account (Basic) or an API token
// (Bearer), with who sent it; answers 401 otherwise, 429 while the client's address is locked
// after failed logins, and 503 when no password hash could be run in time.
http::Handler basicAuth(const Service& service, http::Handler next);

inline constexpr std::string_view kForbiddenText = "Keine Berechtigung für diese Aktion";

// Passes a request on only if its sender's role includes `role`; 403 otherwise.
http::Handler requireRole(access::Role role, http::Handler next);

// With an audit log: records the request after `next` answered it, with its sender, the task it
// names, what the handler changed and the status.
http::Handler audited(const Service& service, std::string action, http::Handler next);

// The page token of whoever sent the request: the seed account's is the secret and ":1", an
// added account's a keyed digest of its name.
std::string pageTokenFor(const Service& service, const access::Principal* principal);

// Passes a request on only if it is a POST that carries the CSRF token; `next` reads the form
// fields that the check collected.
http::Handler requirePOST(const Service& service, WebHandler next);

// The token from the "csrf_token" form value, else the "X-CSRF-Token" header: for the seed
// account it must begin with the secret, for an added account it must be that account's
// token; an API token needs none.
bool validateCSRF(const Service& service, WebRequest& request);

}  // namespace planomat
