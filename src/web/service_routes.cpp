#include "http/gzip_response.hpp"
#include "web/api.hpp"
#include "web/live_api.hpp"
#include "web/live_output.hpp"
#include "web/metrics_document.hpp"
#include "web/page.hpp"
#include "web/router.hpp"
#include "web/task_edit_api.hpp"

namespace planomat {
namespace {

// The handler with the service bound, taking the request type it was written for.
template <typename ServiceType, typename RequestType>
std::function<void(http::ResponseWriter&, RequestType&)> bound(
    Service& service, void (*handler)(ServiceType&, http::ResponseWriter&, RequestType&)) {
  // ServiceType is deduced from the handler, so a function taking `const Service&` binds as well
  // as one taking `Service&`.
  return [&service, handler](http::ResponseWriter& response, RequestType& request) {
    handler(service, response, request);
  };
}

// A scrape comes every few seconds at most, mostly over a network, and its text repeats
// itself: level 5 takes twice the time of the usual level for 8 % less on the wire (about
// 140 KiB for 1,000 tasks after their runs, 3.5 MiB plain).
constexpr int kScrapeGzipLevel = 5;

}  // namespace

http::Handler buildRouter(Service& service) {
  return buildRouter(service, makeStatusWatch(service));
}

http::Handler buildRouter(Service& service, std::shared_ptr<StatusWatch> watch) {
  // The live page's stream is never compressed: each event goes out as it happens.
  http::Handler events = [watch](http::ResponseWriter& response, http::Request& request) {
    handleEvents(*watch, response, request);
  };
  http::Handler status = http::gzipWhereAccepted(bound(service, handleLiveStatus));
  return buildRouter(service, RouteHandlers{
                                  .index = http::gzipWhereAccepted(bound(service, handleIndex)),
                                  .run = bound(service, handleRun),
                                  .setInterval = bound(service, handleSetInterval),
                                  .toggle = bound(service, handleToggle),
                                  .cancel = bound(service, handleCancel),
                                  .logs = http::gzipWhereAccepted(bound(service, handleLogs)),
                                  // Never compressed: a compressor would hold live text back.
                                  .output = bound(service, handleOutput),
                                  .metrics = http::gzipWhereAccepted(bound(service, handleMetrics),
                                                                     kScrapeGzipLevel),
                                  .audit = bound(service, handleAudit),
                                  .createTask = bound(service, handleCreateTask),
                                  .updateTask = bound(service, handleUpdateTask),
                                  .deleteTask = bound(service, handleDeleteTask),
                                  .reload = bound(service, handleReload),
                                  .schedulePreview = bound(service, handleSchedulePreview),
                                  .start = bound(service, handleStart),
                                  .status = std::move(status),
                                  .events = std::move(events),
                              });
}

}  // namespace planomat
