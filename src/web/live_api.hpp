#pragma once

#include <memory>

#include "http/http.hpp"
#include "service/service.hpp"
#include "web/status_watch.hpp"
#include "web/web_request.hpp"

namespace planomat {

// POST /api/start: starts a manual run and answers 202 at once with {"started": <time>};
// refused as /api/run refuses a run.
void handleStart(Service& service, http::ResponseWriter& response, WebRequest& request);

// GET /api/status: every task's short state with its newest 30 runs; with ?name= that task
// alone, with all the runs its history keeps.
void handleLiveStatus(Service& service, http::ResponseWriter& response, http::Request& request);

// GET /api/events: a stream of Server-Sent Events: "status" with every task's short state at
// once, then "task" with one task's state whenever it changes; a comment line keeps an idle
// stream alive and finds a client that has gone.
void handleEvents(StatusWatch& watch, http::ResponseWriter& response, http::Request& request);

// The watch over the service's tasks that the streams share.
std::shared_ptr<StatusWatch> makeStatusWatch(Service& service);

}  // namespace planomat
