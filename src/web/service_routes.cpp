#include "web/api.hpp"
#include "web/page.hpp"
#include "web/router.hpp"

namespace planomat {
namespace {

template <typename ServiceHandler>
http::Handler bound(Service& service, ServiceHandler handler) {
  return [&service, handler](http::ResponseWriter& response, http::Request& request) {
    handler(service, response, request);
  };
}

}  // namespace

http::Handler buildRouter(Service& service) {
  return buildRouter(service, RouteHandlers{
                                  .index = bound(service, handleIndex),
                                  .run = bound(service, handleRun),
                                  .setInterval = bound(service, handleSetInterval),
                                  .toggle = bound(service, handleToggle),
                                  .cancel = bound(service, handleCancel),
                                  .logs = bound(service, handleLogs),
                              });
}

}  // namespace planomat
