#pragma once

#include "http/http.hpp"
#include "service/service.hpp"
#include "web/web_request.hpp"

namespace planomat {

// Editing tasks while the service runs. Create and update take one task entry as tasks.json
// holds it: a JSON body ("Content-Type: application/json") with every key a task may have, or
// the form fields name, path, interval, timeout, enabled ("1", "true" or "on") and on_failure.
// A refusal answers its German message with the field at fault in "X-Error-Field".

// POST /api/tasks/create
void handleCreateTask(Service& service, http::ResponseWriter& response, WebRequest& request);
// POST /api/tasks/update?task=<current name>
void handleUpdateTask(Service& service, http::ResponseWriter& response, WebRequest& request);
// POST /api/tasks/delete with name=<name>
void handleDeleteTask(Service& service, http::ResponseWriter& response, WebRequest& request);
// POST /api/reload: tasks.json read again; 400 with the reason when it does not load.
void handleReload(Service& service, http::ResponseWriter& response, WebRequest& request);

// GET /api/schedule-preview?interval=...: what an interval text means, as JSON: {"valid":
// true, "next": [three run times in the server's zone]} or {"valid": false, "message": ...}.
void handleSchedulePreview(Service& service, http::ResponseWriter& response,
                           http::Request& request);

}  // namespace planomat
