// Path cleaning, target splitting and the route table on any request target: cleaning gives a
// fixed point, a handler sees only clean paths behind valid credentials, and a redirect's
// Location is answered without another cleaning redirect.

#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "http/clean_path.hpp"
#include "http/url_text.hpp"
#include "support/fake_http.hpp"
#include "support/test_service.hpp"
#include "web/router.hpp"

using planomat::fuzz::check;
using planomat::testing::FakeRequest;
using planomat::testing::RecordingResponse;

namespace {

// The target picks an entry with a byte modulo 4, so a method added here needs that divisor
// changed too.
constexpr const char* kMethods[] = {"GET", "POST", "HEAD", "DELETE"};
// "admin:s3cret" and a wrong password.
constexpr const char* kAuthorizations[] = {"Basic YWRtaW46czNjcmV0", "Basic YWRtaW46d3Jvbmc="};

// Takes any text, not just a path: the target runs it on the whole input, query included, and
// again on the split path. The ends_with tests catch a dot segment that comes last, as in "/a/..",
// which has no slash after it for find to match.
void checkCleanPath(std::string_view path) {
  std::string cleaned = planomat::cleanPath(path);
  check(cleaned.starts_with('/'), "a clean path starts with /");
  check(cleaned.find("//") == std::string::npos, "a clean path has no empty segment");
  check(cleaned.find("/./") == std::string::npos && !cleaned.ends_with("/."),
        "a clean path has no . segment");
  check(cleaned.find("/../") == std::string::npos && !cleaned.ends_with("/.."),
        "a clean path has no .. segment");
  check(planomat::cleanPath(cleaned) == cleaned, "cleaning a clean path changes nothing");
}

struct Outcome {
  int status = 0;
  std::string location;
  std::string handler;  // the route handler reached, if any
};

Outcome serve(const planomat::http::Handler& router, std::string& reached,
              const std::string& method, const std::string& target,
              const std::string& authorization) {
  reached.clear();
  FakeRequest request(method, target);
  request.header("Authorization", authorization).from(planomat::fuzz::freshClientAddress());
  RecordingResponse response;
  router(response, request);
  return {response.status, std::string(response.finalHeaders().get("Location").value_or("")),
          reached};
}

}  // namespace

// Input: a method byte, a credentials byte, the target.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  planomat::fuzz::Bytes bytes(data, size);
  std::string method = kMethods[bytes.byte() % 4];
  // Input that has run out yields 0, so an empty input means GET with the right credentials and an
  // empty target.
  bool rightCredentials = bytes.byte() % 2 == 0;
  std::string target(bytes.rest());

  checkCleanPath(target);
  planomat::RequestTarget parts = planomat::splitTarget(target);
  checkCleanPath(parts.path);
  check(parts.query.find('?') == std::string_view::npos ||
            parts.path.find('?') == std::string_view::npos,
        "the path holds no ?");
  if (auto decoded = planomat::percentDecode(parts.path)) {
    check(decoded->size() <= parts.path.size(), "decoding never grows the text");
  }
  // The fields are not examined; the call only has to survive any query text.
  planomat::FormFields fields;
  planomat::appendUrlEncoded(parts.query, fields);

  // Built on the first input and kept for all later ones, so service state can carry over between
  // runs. The router is constructed after both statics and so destroyed before them.
  static planomat::testing::TestService service;
  static std::string reached;
  // The name is captured by value because the parameter is gone once the handler runs; reached is
  // static and needs no capture. Status 299 differs from the 401 and 301 tested below.
  auto named = [](std::string name) {
    return [name](planomat::http::ResponseWriter& response, planomat::http::Request&) {
      reached = name;
      response.writeHeader(299);
    };
  };
  // The handlers are matched by position, so their order must follow the parameter's members.
  static const planomat::http::Handler router = planomat::buildRouter(
      service.service, {named("index"), named("run"), named("setInterval"), named("toggle"),
                        named("cancel"), named("logs"), named("output"), named("metrics")});

  std::string authorization = kAuthorizations[rightCredentials ? 0 : 1];
  Outcome first = serve(router, reached, method, target, authorization);
  // This holds for unclean paths too: they must get 401, not a redirect.
  if (!rightCredentials) {
    check(first.status == 401 && first.handler.empty(), "wrong credentials reach nothing");
    return 0;
  }
  if (!first.handler.empty()) {
    // The path is compared as it was sent: if "/api//run" reached a handler, its cleaned form
    // would differ and the check would fail.
    check(planomat::cleanPath(parts.path) == parts.path, "handlers see clean paths only");
    check(first.handler != "run" || parts.path == "/api/run", "run only at /api/run");
    check(first.handler != "logs" || parts.path == "/api/logs", "logs only at /api/logs");
    check(first.handler != "output" || parts.path == "/api/output", "output only at /api/output");
    check(first.handler != "metrics" || parts.path == "/metrics", "metrics only at /metrics");
  }
  // The Location is sent back as the next target with the same method and credentials.
  if (first.status == 301 && first.location.starts_with('/')) {
    Outcome second = serve(router, reached, method, first.location, authorization);
    check(second.status != 301 || second.location != first.location, "no redirect loop");
    if (second.status == 301 && second.location.starts_with('/')) {  // "./" is relative
      Outcome third = serve(router, reached, method, second.location, authorization);
      check(third.status != 301, "at most two redirects");
    }
  }
  return 0;
}
