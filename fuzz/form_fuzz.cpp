// Form values from fuzzer-chosen method, content type, target and body, delivered in
// fuzzer-chosen pieces: no crash, the body read at most once, and the same fields however the
// body is cut into pieces.

#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "http/form.hpp"
#include "http/url_text.hpp"
#include "support/fake_http.hpp"
#include "web/web_request.hpp"

using planomat::fuzz::check;
using planomat::testing::FakeRequest;

namespace {

constexpr const char* kMethods[] = {"POST", "GET", "PUT", "post"};

}  // namespace

// Input: a method byte, a piece size byte, the content type line, the target line, the body.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  planomat::fuzz::Bytes bytes(data, size);
  std::string method = kMethods[bytes.byte() % 4];
  std::size_t pieceSize = bytes.byte();
  std::string contentType(bytes.line());
  std::string target(bytes.line());
  std::string body(bytes.rest());

  FakeRequest whole(method, target, body);
  whole.header("Content-Type", contentType);
  planomat::WebRequest request(whole);
  std::string value = planomat::formValue(request, "interval");
  check(whole.bodyReads <= 1, "the body is read at most once");
  check(planomat::formValue(request, "interval") == value, "a second lookup gives the same value");
  check(whole.bodyReads <= 1, "a second lookup reads no more");

  FakeRequest pieces(method, target, body);
  pieces.header("Content-Type", contentType).chunked(pieceSize);
  check(planomat::collectFormFields(pieces) == request.formFields(),
        "the fields do not depend on the pieces");

  planomat::FormFields query;
  planomat::appendUrlEncoded(planomat::splitTarget(target).query, query);
  check(planomat::queryValue(whole, "name") ==
            std::string(planomat::firstValue(query, "name").value_or("")),
        "queryValue reads the query string");
  return 0;
}
