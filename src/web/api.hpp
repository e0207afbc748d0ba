#pragma once

#include "http/http.hpp"
#include "service/service.hpp"
#include "web/web_request.hpp"

namespace planomat {

// The control API: each request names its task by the parameter "name".
void handleRun(Service& service, http::ResponseWriter& response, WebRequest& request);
void handleSetInterval(Service& service, http::ResponseWriter& response, WebRequest& request);
void handleToggle(Service& service, http::ResponseWriter& response, WebRequest& request);
void handleCancel(Service& service, http::ResponseWriter& response, WebRequest& request);
void handleLogs(Service& service, http::ResponseWriter& response, http::Request& request);

// GET /api/audit?limit=N: the newest N lines of the audit log (default 100, at most 1000),
// newest first, as a JSON array.
void handleAudit(Service& service, http::ResponseWriter& response, http::Request& request);

}  // namespace planomat
