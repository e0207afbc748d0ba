#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "http/http.hpp"
#include "service/service.hpp"
#include "web/page_template.hpp"

namespace planomat {

// The values the dashboard template is filled with for one rendering.
struct PageData {
  std::string Title;
  std::string Started;                          // the start time as text
  const std::vector<TaskPtr>* Tasks = nullptr;  // null renders no rows
  std::string CSRFToken;
  std::string ListenHost;
  // What the viewer's role may do; the controls it may not use are shown disabled.
  bool CanOperate = true;
  bool CanAdmin = true;
  // What Tasks points into, when it comes from the service: kept for as long as the page.
  ConfigSnapshotPtr Snapshot = nullptr;
};

PageData pageData(const Service& service);
// The same for whoever sent the request.
PageData pageData(const Service& service, const http::Request& request);

// The names the dashboard template may use.
const TemplateSchema& pageSchema();

// Parses `source` as the dashboard template.
Result<PageTemplate> parsePageTemplate(std::string_view source);

// Parses the embedded page template once; called at program initialisation, before the
// configuration is read. A failure ends the start with exit status 2.
Result<> loadPageTemplate();

// Renders `page` into the response as it is produced: status 200, "text/html; charset=utf-8".
// An error before any output becomes a 500 error response; after output its text is appended.
void renderPage(const PageTemplate& page, const TemplateData& data, http::ResponseWriter& response);

// Renders the dashboard straight into the response, whatever the request.
void handleIndex(const Service& service, http::ResponseWriter& response, http::Request& request);

// The page token: the CSRF secret followed by ":1".
std::string csrfToken(const Service& service);

}  // namespace planomat
