#include "http/http_parser.hpp"

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <string>
#include <vector>

#include "http/http_server.hpp"

namespace planomat::http {
namespace {

namespace beast = boost::beast;

const std::size_t kLimit = ServerSettings{}.headerSizeLimit;
constexpr std::string_view kHead = "GET / HTTP/1.1\r\nHost: t\r\nX-Fill: ";
constexpr std::string_view kEnd = "\r\n\r\n";
// A pipelined request behind the header, which must not count towards it.
constexpr std::string_view kNext = "GET /next HTTP/1.1\r\nHost: t\r\n\r\n";

// A request whose header, up to and including its empty line, is `size` bytes.
std::string headerOfSize(std::size_t size) {
  return std::string(kHead) + std::string(size - kHead.size() - kEnd.size(), 'f') +
         std::string(kEnd);
}

struct Outcome {
  bool headerDone = false;
  beast::error_code error;
  std::size_t used = 0;
};

// Hands `bytes` to the parser in pieces that end at `cuts` (and at the end), keeping what it
// leaves for the next piece, as the connection does.
Outcome feed(std::string_view bytes, const std::vector<std::size_t>& cuts) {
  RequestParser parser(kLimit);
  Outcome outcome;
  std::string held;
  std::size_t start = 0;
  std::vector<std::size_t> ends = cuts;
  ends.push_back(bytes.size());
  for (std::size_t end : ends) {
    held.append(bytes.substr(start, end - start));
    start = end;
    std::size_t used = parser.putHeader(boost::asio::buffer(held), outcome.error);
    held.erase(0, used);
    outcome.used += used;
    if (outcome.error != beast::http::error::need_more) break;
  }
  outcome.headerDone = parser.is_header_done();
  return outcome;
}

std::vector<std::size_t> everyByte(std::size_t size) {
  std::vector<std::size_t> cuts;
  for (std::size_t at = 1; at < size; ++at) cuts.push_back(at);
  return cuts;
}

// The limit is the header's whole size, whether it comes at once, byte by byte, or cut near
// the limit or inside the empty line that ends it.
TEST(RequestParser, HeaderLimitHoldsHoweverTheBytesArrive) {
  struct Split {
    const char* name;
    std::vector<std::size_t> (*cuts)(std::size_t headerSize);
  };
  const Split splits[] = {
      {"whole", [](std::size_t) { return std::vector<std::size_t>{}; }},
      {"byte by byte", [](std::size_t size) { return everyByte(size + kNext.size()); }},
      {"after the request line", [](std::size_t) { return std::vector<std::size_t>{16}; }},
      {"one before the limit", [](std::size_t) { return std::vector<std::size_t>{kLimit - 1}; }},
      {"at the limit", [](std::size_t) { return std::vector<std::size_t>{kLimit}; }},
      {"one past the limit", [](std::size_t) { return std::vector<std::size_t>{kLimit + 1}; }},
      {"in reads of 64 KiB",
       [](std::size_t size) {
         std::vector<std::size_t> cuts;
         for (std::size_t at = 65536; at < size; at += 65536) cuts.push_back(at);
         return cuts;
       }},
      {"after the last field's CR", [](std::size_t size) { return std::vector{size - 3}; }},
      {"inside the empty line", [](std::size_t size) { return std::vector{size - 2}; }},
      {"before the last LF", [](std::size_t size) { return std::vector{size - 1}; }},
      {"all through the end",
       [](std::size_t size) {
         return std::vector{size - 4, size - 3, size - 2, size - 1};
       }},
  };
  for (const auto& split : splits) {
    SCOPED_TRACE(split.name);
    {
      SCOPED_TRACE("exactly at the limit");
      Outcome outcome = feed(headerOfSize(kLimit) + std::string(kNext), split.cuts(kLimit));
      EXPECT_FALSE(outcome.error) << outcome.error.message();
      EXPECT_TRUE(outcome.headerDone);
      EXPECT_EQ(outcome.used, kLimit);
    }
    {
      SCOPED_TRACE("one byte over");
      Outcome outcome = feed(headerOfSize(kLimit + 1) + std::string(kNext), split.cuts(kLimit + 1));
      EXPECT_EQ(outcome.error, beast::http::error::header_limit) << outcome.error.message();
      EXPECT_FALSE(outcome.headerDone);
    }
  }
}

TEST(RequestParser, RequestLineLongerThanTheLimitIsRefused) {
  std::string request = "GET /" + std::string(kLimit, 'p') + " HTTP/1.1\r\nHost: t\r\n\r\n";
  for (const auto& cuts : {std::vector<std::size_t>{}, std::vector<std::size_t>{kLimit / 2}}) {
    EXPECT_EQ(feed(request, cuts).error, beast::http::error::header_limit);
  }
}

TEST(RequestParser, HeaderIsTakenUpToItsEmptyLineOnly) {
  std::string header = headerOfSize(100);
  Outcome outcome = feed(header + "body bytes", {});
  EXPECT_FALSE(outcome.error);
  EXPECT_TRUE(outcome.headerDone);
  EXPECT_EQ(outcome.used, header.size());
}

}  // namespace
}  // namespace planomat::http
