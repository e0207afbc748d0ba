#include "http/gzip_response.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_http.hpp"
#include "support/gunzip.hpp"

namespace planomat::http {
namespace {

using testing::FakeRequest;
using testing::RecordingResponse;

TEST(GzipAccepted, ByTheRequestsAcceptEncoding) {
  struct Case {
    const char* value;
    bool accepted;
  };
  const Case cases[] = {
      {"gzip", true},
      {"GZip", true},
      {"x-gzip", true},
      {"deflate, gzip;q=0.5", true},
      {"br , gzip ; q=1.0", true},
      {"*", true},
      {"br, *;q=0.1", true},
      {"gzip;q=0", false},
      {"gzip;q=0.000", false},
      {"*;q=0", false},
      {"gzip;q=0, *", false},  // gzip named: its own weight counts
      {"identity", false},
      {"deflate, br", false},
      {"", false},
      {"gzip;q=viel", false},
      {"gzip;q=0.001", true},
      {"gzip;q=1.5", false},
      {"gzip;q=1.", true},
      {"gzipped", false},
  };
  for (const Case& each : cases) {
    Headers headers;
    headers.add("Accept-Encoding", each.value);
    EXPECT_EQ(acceptsGzip(headers), each.accepted) << each.value;
  }
  EXPECT_FALSE(acceptsGzip(Headers()));
  Headers twice;
  twice.add("Accept-Encoding", "br");
  twice.add("accept-encoding", "gzip");
  EXPECT_TRUE(acceptsGzip(twice)) << "a second header field adds to the first";
}

// A text that compresses, as the documents do, of the given length.
std::string textOf(std::size_t size) {
  std::string text;
  for (std::size_t i = 0; text.size() < size; ++i) {
    text += "planomat_runs_total{task=\"Aufgabe " + std::to_string(i % 97) + "\"} 0\n";
  }
  text.resize(size);
  return text;
}

struct Written {
  RecordingResponse response;
  std::string plain;  // what the handler wrote
};

// Writes `sizes` (a negative size: handed over) after `prepare`, then finishes.
void writeThrough(Written& out, const std::vector<long>& sizes,
                  const std::function<void(ResponseWriter&)>& prepare = {}) {
  GzipResponse gzip(out.response);
  if (prepare) prepare(gzip);
  std::string buffer;
  for (long size : sizes) {
    std::string part = textOf(static_cast<std::size_t>(size < 0 ? -size : size));
    out.plain += part;
    if (size < 0) {
      buffer = gzip.handOver(std::move(part));
      EXPECT_TRUE(buffer.empty());
    } else {
      gzip.write(part);
    }
  }
  gzip.finish();
}

TEST(GzipResponse, CompressesABodyOfAnyShapeBeyondTheThreshold) {
  struct Case {
    const char* name;
    std::vector<long> sizes;
  };
  const std::vector<Case> cases{
      {"one write", {200000}},
      {"small writes across the threshold", {600, 600, 1, 5000}},
      {"exactly the threshold", {static_cast<long>(kGzipThreshold)}},
      {"pieces handed over", {100, -300000, -300000, 7}},
      {"a megabyte at once", {1 << 20}},
  };
  for (const Case& each : cases) {
    Written out;
    writeThrough(out, each.sizes);
    const Headers& sent = out.response.finalHeaders();
    EXPECT_EQ(sent.get("Content-Encoding"), "gzip") << each.name;
    EXPECT_EQ(sent.get("Content-Type"), kPlainText) << each.name;
    auto plain = testing::gunzip(out.response.body);
    ASSERT_TRUE(plain) << each.name << ": not one whole gzip stream";
    EXPECT_TRUE(*plain == out.plain) << each.name;
    EXPECT_LT(out.response.body.size(), out.plain.size()) << each.name;
  }
}

TEST(GzipResponse, LeavesShortEncodedAndBodilessAnswersPlain) {
  struct Case {
    const char* name;
    std::vector<long> sizes;
    std::function<void(ResponseWriter&)> prepare;
  };
  const std::vector<Case> cases{
      {"nothing written", {}, {}},
      {"short body", {static_cast<long>(kGzipThreshold) - 1}, {}},
      {"short error", {40}, [](ResponseWriter& r) { r.writeHeader(404); }},
      {"already encoded",
       {5000},
       [](ResponseWriter& r) { r.headers().set("Content-Encoding", "br"); }},
      {"not modified", {5000}, [](ResponseWriter& r) { r.writeHeader(304); }},
  };
  for (const Case& each : cases) {
    Written out;
    writeThrough(out, each.sizes, each.prepare);
    const Headers& sent = out.response.finalHeaders();
    EXPECT_NE(sent.get("Content-Encoding"), "gzip") << each.name;
    EXPECT_TRUE(out.response.body == out.plain) << each.name;
  }
}

TEST(GzipResponse, StatusAndHeadersOfTheHandlerGoOutAndAPlainLengthIsDropped) {
  Written out;
  writeThrough(out, {50000}, [](ResponseWriter& r) {
    r.headers().set("Content-Type", "application/json");
    r.headers().set("Content-Length", "50000");
    r.writeHeader(500);
  });
  EXPECT_EQ(out.response.status, 500);
  const Headers& sent = out.response.finalHeaders();
  EXPECT_EQ(sent.get("Content-Type"), "application/json");
  EXPECT_FALSE(sent.get("Content-Length")) << "it counted the plain bytes";
  EXPECT_EQ(testing::gunzip(out.response.body), out.plain);
}

TEST(GzipWhereAccepted, CompressesOnlyForAClientThatTakesGzipAndNamesTheChoiceInVary) {
  std::string body = textOf(20000);
  Handler handler = gzipWhereAccepted([&](ResponseWriter& r, Request&) { r.write(body); });
  for (bool accepts : {false, true}) {
    FakeRequest request("GET", "/metrics");
    if (accepts) request.header("Accept-Encoding", "gzip, deflate");
    RecordingResponse response;
    handler(response, request);
    EXPECT_EQ(response.finalHeaders().get("Vary"), "Accept-Encoding") << accepts;
    if (accepts) {
      EXPECT_EQ(testing::gunzip(response.body), body);
    } else {
      EXPECT_EQ(response.body, body);
    }
  }
}

}  // namespace
}  // namespace planomat::http
