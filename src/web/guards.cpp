#include "web/guards.hpp"

#include <algorithm>

#include "access/crypto.hpp"
#include "base/ascii.hpp"
#include "http/base64.hpp"
#include "http/http.hpp"
#include "logging/log.hpp"
#include "web/authorized_request.hpp"

namespace planomat {
namespace {

constexpr std::string_view kLowerScheme = "basic ";
constexpr std::string_view kLowerBearer = "bearer ";

// What the Authorization header presents: Basic credentials by the old rules (the scheme in
// any letter case and exactly one blank after it), or a Bearer token.
access::Presented presentedCredentials(const http::Request& request) {
  using Kind = access::Presented::Kind;
  access::Presented presented;
  std::optional<std::string_view> authorization = request.headers().get("Authorization");
  if (!authorization || authorization->empty()) return presented;
  presented.kind = Kind::malformed;
  presented.headerValue = std::string(*authorization);
  if (ascii::startsWithIgnoringCase(*authorization, kLowerBearer)) {
    presented.token = std::string(authorization->substr(kLowerBearer.size()));
    if (!presented.token.empty()) presented.kind = Kind::bearer;
    return presented;
  }
  if (!ascii::startsWithIgnoringCase(*authorization, kLowerScheme)) return presented;
  std::optional<std::string> decoded = decodeBase64(authorization->substr(kLowerScheme.size()));
  if (!decoded) return presented;
  std::size_t colon = decoded->find(':');
  if (colon == std::string::npos) return presented;
  presented.kind = Kind::basic;
  presented.user = decoded->substr(0, colon);
  presented.password = decoded->substr(colon + 1);
  return presented;
}

void answerUnauthorized(http::ResponseWriter& response) {
  response.headers().set("WWW-Authenticate", "Basic realm=\"Restricted\"");
  writeError(response, "Unauthorized", 401);
}

// A lock is logged once and, with an audit log, recorded there.
void reportLock(const Service& service, const std::string& address,
                const access::FailureOutcome& lock, const TimePoint& now) {
  logLine("Anmeldung gesperrt: " + address + ", " + std::to_string(lock.failures) +
          " Fehlversuche");
  access::AuditRecord record;
  record.time = now;
  record.address = address;
  record.action = "lock";
  record.to = std::to_string(lock.lockFor.count()) + "s";
  record.status = 429;
  http::willBlock();  // the record waits for the disk
  service.access->record(record);
}

// Collects what the handler behind it answers, for the audit log.
class StatusRecorder final : public http::ResponseWriter {
 public:
  explicit StatusRecorder(http::ResponseWriter& response) : response_(response) {}
  http::Headers& headers() override { return response_.headers(); }
  void writeHeader(int status) override {
    if (!response_.headerWritten()) status_ = status;
    response_.writeHeader(status);
  }
  void write(std::string_view data) override {
    if (!response_.headerWritten()) status_ = 200;
    response_.write(data);
  }
  bool headerWritten() const override { return response_.headerWritten(); }
  std::string handOver(std::string piece) override { return response_.handOver(std::move(piece)); }
  bool flush() override {
    if (!response_.headerWritten()) status_ = 200;
    return response_.flush();
  }
  int status() const { return status_; }

 private:
  http::ResponseWriter& response_;
  int status_ = 200;
};

WebRequest& webRequestOf(http::Request& request, std::optional<WebRequest>& own) {
  if (auto* web = dynamic_cast<WebRequest*>(&request)) return *web;
  return own.emplace(request);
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
  return [&service, next = std::move(next)](http::ResponseWriter& response,
                                            http::Request& request) {
    std::string address = request.remoteAddress();
    // The service's clock, so that a test can let a lock run out without waiting for it.
    TimePoint now = service.env.now();
    // A login that hashes gives its event loop away first, so that a flood of them holds up
    // no other request.
    access::Decision decision = service.access->authenticator.authenticate(
        presentedCredentials(request), address, now.mono, http::willBlock);
    switch (decision.admission) {
      case access::Admission::admitted: {
        AuthorizedRequest authorized(request, std::move(decision.principal), std::move(address));
        next(response, authorized);
        return;
      }
      case access::Admission::throttled:
        response.headers().set("Retry-After", std::to_string(decision.retryAfter.count()));
        writeError(response, "Zu viele Fehlversuche, bitte später erneut versuchen", 429);
        return;
      case access::Admission::busy:
        response.headers().set("Retry-After", "1");
        writeError(response, "Anmeldung ausgelastet, bitte gleich erneut versuchen", 503);
        return;
      case access::Admission::refused:
        if (decision.lock) reportLock(service, address, *decision.lock, now);
        answerUnauthorized(response);
        return;
    }
  };
}

http::Handler requireRole(access::Role role, http::Handler next) {
  return [role, next = std::move(next)](http::ResponseWriter& response, http::Request& request) {
    const access::Principal* principal = principalOf(request);
    if (principal && !access::allows(principal->role, role)) {
      writeError(response, kForbiddenText, 403);
      return;
    }
    next(response, request);
  };
}

http::Handler audited(const Service& service, std::string action, http::Handler next) {
  return [&service, action = std::move(action), next = std::move(next)](
             http::ResponseWriter& response, http::Request& transportRequest) {
    if (!service.access->audit) return next(response, transportRequest);
    std::optional<WebRequest> own;
    WebRequest& request = webRequestOf(transportRequest, own);
    StatusRecorder recorder(response);
    next(recorder, request);
    const access::Principal* principal = principalOf(request);
    http::willBlock();  // the record waits for the disk
    service.access->record(access::AuditRecord{
        .time = service.env.now(),
        .account = principal ? principal->name : std::string(),
        .role = principal ? std::string(access::roleName(principal->role)) : std::string(),
        .address = request.remoteAddress(),
        .action = action,
        .task = formValue(request, "name"),
        .from = request.changedFrom,
        .to = request.changedTo,
        .status = recorder.status()});
  };
}

http::Handler requirePOST(const Service& service, WebHandler next) {
  return [&service, next = std::move(next)](http::ResponseWriter& response,
                                            http::Request& transportRequest) {
    if (transportRequest.method() != "POST") {
      writeError(response, "Method Not Allowed", 405);
      return;
    }
    std::optional<WebRequest> own;
    WebRequest& request = webRequestOf(transportRequest, own);
    if (!validateCSRF(service, request)) {
      writeError(response, "CSRF token invalid", 403);
      return;
    }
    next(response, request);
  };
}

std::string pageTokenFor(const Service& service, const access::Principal* principal) {
  if (!principal || principal->seed) return service.loaded.csrfKey + ":1";
  // Keyed by the secret: an account's token tells nothing of the secret or of other tokens.
  return "u." +
         access::toHex(access::hmacSha256(service.loaded.csrfKey, "page-token:" + principal->name));
}

bool validateCSRF(const Service& service, WebRequest& request) {
  const access::Principal* principal = principalOf(request);
  // A browser never sends a Bearer token on its own, so it needs no page token.
  if (principal && principal->token) return true;
  std::string token = formValue(request, "csrf_token");
  if (token.empty()) token = request.headers().get("X-CSRF-Token").value_or("");
  if (token.empty()) return false;
  if (principal && !principal->seed) {
    return access::constantTimeEquals(token, pageTokenFor(service, principal));
  }
  const std::string& secret = service.loaded.csrfKey;
  if (token.size() < secret.size()) return false;
  return access::constantTimeEquals(std::string_view(token).substr(0, secret.size()), secret);
}

}  // namespace planomat
