#include "web/router.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "http/clean_path.hpp"
#include "http/url_text.hpp"
#include "web/guards.hpp"

namespace planomat {
namespace {

// A path's segments with their escapes decoded: "/a/b" -> {a, b}, "/a/" -> {a, ""}, "/" -> {""}.
// A segment with a bad escape stays as sent, so it matches no route.
using Segments = std::vector<std::string>;

// Splits first and decodes afterwards, so an escaped slash stays inside its segment: "/a%2Fb"
// gives the single segment "a/b". The result has at least one segment, even for an empty path.
Segments decodedSegments(std::string_view path) {
  Segments segments;
  std::string_view rest = path.starts_with('/') ? path.substr(1) : path;
  while (true) {
    std::size_t slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    segments.push_back(percentDecode(segment).value_or(std::string(segment)));
    if (slash == std::string_view::npos) return segments;
    rest = rest.substr(slash + 1);
  }
}

std::string htmlEscape(std::string_view text) {
  std::string escaped;
  for (char c : text) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '"':
        escaped += "&#34;";
        break;
      case '\'':
        escaped += "&#39;";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

// The query is passed on without its question mark: "/static/" with "v=1" gives "/static/?v=1".
std::string withQuery(std::string_view location, std::string_view query) {
  std::string target(location);
  if (!query.empty()) target.append("?").append(query);
  return target;
}

// GET receives a short HTML body, HEAD the same content type without a body, and other methods
// only the Location. Headers have to be set before writeHeader sends them.
void redirect(http::ResponseWriter& response, const http::Request& request, std::string_view path,
              std::string_view query) {
  bool isGet = request.method() == "GET";
  response.headers().set("Location", withQuery(path, query));
  if (isGet || request.method() == "HEAD") {
    response.headers().set("Content-Type", "text/html; charset=utf-8");
  }
  response.writeHeader(301);
  // The path comes from the request, so it is escaped before it goes into the markup.
  if (isGet) response.write("<a href=\"" + htmlEscape(path) + "\">Moved Permanently</a>.\n\n");
}

// No file is ever served under "/static/": the asset tree holds nothing there.
void serveStatic(http::ResponseWriter& response, http::Request& request) {
  RequestTarget target = splitTarget(request.target());
  // Decoded before the test, so an escaped spelling such as "index%2Ehtml" is redirected as well.
  std::string path = percentDecode(target.path).value_or(std::string(target.path));
  if (path.ends_with("/index.html")) {
    // Relative to the requested path: "/static/a/index.html" leads to "/static/a/".
    response.headers().set("Location", withQuery("./", target.query));
    response.writeHeader(301);
    return;
  }
  writeError(response, "404 page not found", 404);
}

// Exact routes, prefix routes (a pattern ending in "/") and one catch-all. The most specific
// match wins, whatever the order of registration.
class Router {
 public:
  void add(std::string_view pattern, http::Handler handler) {
    // Tested before the prefix rule, because "/" ends in a slash too.
    if (pattern == "/") {
      catchAll_ = std::move(handler);
    } else if (pattern.ends_with('/')) {
      // The final slash yields an empty last segment: "/static/" is stored as {static, ""}. The
      // matching below relies on it and leaves that segment out.
      prefixes_.push_back({decodedSegments(pattern), std::move(handler)});
    } else {
      exacts_.push_back({decodedSegments(pattern), std::move(handler)});
    }
  }

  void serve(http::ResponseWriter& response, http::Request& request) const {
    RequestTarget target = splitTarget(request.target());
    std::string cleaned = cleanPath(target.path);
    // Comes before any lookup and applies to every method, so a handler sees only requests whose
    // path is already clean.
    if (cleaned != target.path) return redirect(response, request, cleaned, target.query);
    Segments segments = decodedSegments(cleaned);
    if (const http::Handler* handler = find(segments)) return (*handler)(response, request);
    // Has to precede the catch-all, which would otherwise answer "/static" itself.
    if (isPrefixWithoutSlash(segments)) {
      return redirect(response, request, cleaned + "/", target.query);
    }
    if (catchAll_) return catchAll_(response, request);
    writeError(response, "404 page not found", 404);
  }

 private:
  struct Route {
    Segments segments;  // a prefix pattern's end with an empty segment
    http::Handler handler;
  };

  // The size test comes first because std::equal would read past the end of a shorter path. The
  // count must not exceed the prefix's own size.
  static bool startsWith(const Segments& segments, const Segments& prefix, std::size_t count) {
    return segments.size() >= count &&
           std::equal(prefix.begin(), prefix.begin() + count, segments.begin());
  }

  // Exact routes are searched first, so they win over a prefix that also fits. The pointer refers
  // into the route lists and holds only while no route is added.
  const http::Handler* find(const Segments& segments) const {
    for (const Route& route : exacts_) {
      if (route.segments == segments) return &route.handler;
    }
    for (const Route& route : prefixes_) {
      std::size_t fixed = route.segments.size() - 1;
      // At least one segment must follow the fixed ones. For "/static/" one segment is fixed:
      // "/static/a/b" has 3 and matches, "/static/" has 2 with its empty last one and matches,
      // "/static" has only 1 and is left to isPrefixWithoutSlash.
      if (segments.size() > fixed && startsWith(segments, route.segments, fixed)) {
        return &route.handler;
      }
    }
    return nullptr;
  }

  // "/static" names the prefix route "/static/" but for its slash.
  bool isPrefixWithoutSlash(const Segments& segments) const {
    return std::ranges::any_of(prefixes_, [&](const Route& route) {
      std::size_t fixed = route.segments.size() - 1;
      return segments.size() == fixed && startsWith(segments, route.segments, fixed);
    });
  }

  std::vector<Route> exacts_;
  std::vector<Route> prefixes_;
  http::Handler catchAll_;
};

}  // namespace

http::Handler buildRouter(const Service& service, RouteHandlers handlers) {
  auto router = std::make_shared<Router>();
  router->add("/", std::move(handlers.index));
  // Each state-changing route: audited, then its role, then the method and the page token.
  auto changing = [&service](std::string action, access::Role role, WebHandler handler) {
    return audited(service, std::move(action),
                   requireRole(role, requirePOST(service, std::move(handler))));
  };
  using access::Role;
  router->add("/api/run", changing("run", Role::operator_, std::move(handlers.run)));
  router->add("/api/set-interval",
              changing("set-interval", Role::admin, std::move(handlers.setInterval)));
  router->add("/api/toggle", changing("toggle", Role::operator_, std::move(handlers.toggle)));
  router->add("/api/cancel", changing("cancel", Role::operator_, std::move(handlers.cancel)));
  auto addChanging = [&](std::string_view path, std::string action, WebHandler& handler) {
    if (handler) router->add(path, changing(std::move(action), Role::admin, std::move(handler)));
  };
  addChanging("/api/tasks/create", "task-create", handlers.createTask);
  addChanging("/api/tasks/update", "task-update", handlers.updateTask);
  addChanging("/api/tasks/delete", "task-delete", handlers.deleteTask);
  addChanging("/api/reload", "reload", handlers.reload);
  if (handlers.schedulePreview) {
    router->add("/api/schedule-preview", std::move(handlers.schedulePreview));
  }
  if (handlers.start)
    router->add("/api/start", changing("start", Role::operator_, std::move(handlers.start)));
  // Reading is every role's.
  router->add("/api/logs", std::move(handlers.logs));
  router->add("/api/output", std::move(handlers.output));
  router->add("/metrics", std::move(handlers.metrics));
  if (handlers.status) router->add("/api/status", std::move(handlers.status));
  if (handlers.events) router->add("/api/events", std::move(handlers.events));
  if (handlers.audit)
    router->add("/api/audit", requireRole(Role::admin, std::move(handlers.audit)));
  router->add("/static/", serveStatic);
  return basicAuth(service, [router](http::ResponseWriter& response, http::Request& request) {
    router->serve(response, request);
  });
}

}  // namespace planomat
