#pragma once

#include "http/http.hpp"
#include "service/service.hpp"
#include "web/web_request.hpp"

namespace planomat {

// The handlers behind the routes; the guards and the static route are the router's own.
struct RouteHandlers {
  http::Handler index;  // every path that no other route takes
  // Behind the POST and CSRF guard, with the form fields it collected.
  WebHandler run;
  WebHandler setInterval;
  WebHandler toggle;
  WebHandler cancel;
  http::Handler logs;
  http::Handler output;      // the running run's output so far
  http::Handler metrics;     // the Prometheus scrape
  http::Handler audit = {};  // the audit log's newest lines, for admins; none: no route
  // Task editing and reload, for admins; none: no route.
  WebHandler createTask = {};
  WebHandler updateTask = {};
  WebHandler deleteTask = {};
  WebHandler reload = {};
  http::Handler schedulePreview = {};  // what an interval text means, for the editing form
  // The live page: a run started without waiting, the tasks' short states and their stream;
  // none: no route.
  WebHandler start = {};
  http::Handler status = {};
  http::Handler events = {};
};

class StatusWatch;

// The server's one handler: the route table with its guards, the whole behind Basic Auth.
http::Handler buildRouter(Service& service);
// The same with the watch that the page's streams share, which ends them when it is closed.
http::Handler buildRouter(Service& service, std::shared_ptr<StatusWatch> watch);

// The same tree over the given handlers.
http::Handler buildRouter(const Service& service, RouteHandlers handlers);

}  // namespace planomat
