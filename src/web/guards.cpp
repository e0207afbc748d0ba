/*
 * Wraps handlers in checks that either pass a request on or answer it with a plain-text error. The
 * Basic Auth wrapper compares the decoded header with the configured name and password. The POST
 * wrapper checks the method first, then builds the form-reading request and looks for the token in
 * it, and hands that same object to the next handler. Both wrappers keep a reference to the
 * service, which must outlive the handlers they return.
 */
#include "web/guards.hpp"

#include <algorithm>

#include "base/ascii.hpp"
#include "http/base64.hpp"

namespace planomat {
namespace {

constexpr std::string_view kLowerScheme = "basic ";

// Equal bytes at equal length; for a given length the time does not depend on where the
// first difference lies.
bool constantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return difference == 0;
}

// "Basic " with the word in any letter case and exactly one blank after it.
bool startsWithBasicScheme(std::string_view value) {
  return ascii::startsWithIgnoringCase(value, kLowerScheme);
}

// A missing header, another scheme, undecodable Base64 and a missing colon all count as a failed
// login.
bool hasValidCredentials(const Service& service, const http::Request& request) {
  std::optional<std::string_view> authorization = request.headers().get("Authorization");
  if (!authorization || !startsWithBasicScheme(*authorization)) return false;
  std::optional<std::string> decoded = decodeBase64(authorization->substr(kLowerScheme.size()));
  if (!decoded) return false;
  // The first colon separates the two, so a password may contain colons: "ann:a:b" gives the name
  // "ann" and the password "a:b".
  std::size_t colon = decoded->find(':');
  if (colon == std::string::npos) return false;
  std::string_view credentials = *decoded;
  const Config& config = service.loaded.config;
  // Both comparisons run, so the time does not tell which of the two was wrong.
  bool userMatches = constantTimeEquals(credentials.substr(0, colon), config.Username);
  bool passwordMatches = constantTimeEquals(credentials.substr(colon + 1), config.Password);
  return userMatches & passwordMatches;
}

}  // namespace

void writeError(http::ResponseWriter& response, std::string_view message, int status) {
  http::Headers& headers = response.headers();
  // A length set earlier for another body would not fit the message written here. The headers have
  // to be complete before writeHeader sends the status.
  headers.remove("Content-Length");
  headers.set("Content-Type", http::kPlainText);
  headers.set("X-Content-Type-Options", "nosniff");
  response.writeHeader(status);
  response.write(std::string(message) + "\n");
}

http::Handler basicAuth(const Service& service, http::Handler next) {
  return
      [&service, next = std::move(next)](http::ResponseWriter& response, http::Request& request) {
        if (hasValidCredentials(service, request)) {
          next(response, request);
          return;
        }
        // This header makes a browser ask for credentials; it must be set before writeError sends
        // the headers.
        response.headers().set("WWW-Authenticate", "Basic realm=\"Restricted\"");
        writeError(response, "Unauthorized", 401);
      };
}

http::Handler requirePOST(const Service& service, WebHandler next) {
  return [&service, next = std::move(next)](http::ResponseWriter& response,
                                            http::Request& transportRequest) {
    if (transportRequest.method() != "POST") {
      writeError(response, "Method Not Allowed", 405);
      return;
    }
    WebRequest request(transportRequest);
    if (!validateCSRF(service, request)) {
      writeError(response, "CSRF token invalid", 403);
      return;
    }
    next(response, request);
  };
}

bool validateCSRF(const Service& service, WebRequest& request) {
  std::string token = formValue(request, "csrf_token");
  // The header is consulted only when the form value is missing or empty; a wrong form value is
  // not rescued by a correct header.
  if (token.empty()) token = request.headers().get("X-CSRF-Token").value_or("");
  const std::string& secret = service.loaded.csrfKey;
  // The length check guarantees that the prefix taken below is as long as the secret.
  if (token.empty() || token.size() < secret.size()) return false;
  return constantTimeEquals(std::string_view(token).substr(0, secret.size()), secret);
}

}  // namespace planomat
