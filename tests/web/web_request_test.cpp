/*
 * Checks that WebRequest passes a transport's request through unchanged, and that formValue finds
 * fields from both query and body.
 */
#include "web/web_request.hpp"

#include <gtest/gtest.h>

#include "support/fake_http.hpp"

namespace planomat {
namespace {

using testing::FakeRequest;

TEST(FormValue, CollectsOnceAndReadsTheBodyOnce) {
  FakeRequest transport("POST", "/?b=2", "a=1");
  transport.header("Content-Type", "application/x-www-form-urlencoded");
  WebRequest request(transport);
  EXPECT_EQ(formValue(request, "a"), "1");
  EXPECT_EQ(formValue(request, "b"), "2");
  EXPECT_EQ(formValue(request, "c"), "");
  // Three lookups, one of them for a missing field, share a single read.
  EXPECT_EQ(transport.bodyReads, 1);
  // Asking for c must not add an empty field.
  EXPECT_EQ(request.formFields().size(), 2u);
}

TEST(FormValue, TheRequestIsHandedOnUnchanged) {
  FakeRequest transport("PUT", "/x?y=1", "body");
  transport.header("X-One", "1");
  WebRequest request(transport);
  EXPECT_EQ(request.method(), "PUT");
  EXPECT_EQ(request.target(), "/x?y=1");
  // Set as X-One and found in lower case, since header names ignore case.
  EXPECT_EQ(request.headers().get("x-one"), "1");
  std::string body;
  request.readBody([&](std::string_view chunk) {
    body.append(chunk);
    return true;
  });
  EXPECT_EQ(body, "body");
}

}  // namespace
}  // namespace planomat
