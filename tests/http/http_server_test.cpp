#include "http/http_server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "support/loopback_client.hpp"
#include "support/serving_server.hpp"
#include "support/wait.hpp"

namespace planomat::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

// Short, because some tests wait until it runs out; they also derive their pauses from it, a third
// (100 ms) to stay within it and double (600 ms) to exceed it.
constexpr auto kHeaderLimit = 300ms;
constexpr auto kPatience = 3s;  // how long a client waits for something that should come

// Leaves everything but the address at its default, including the header size limit that the size
// tests read from ServerSettings. Port 0 makes the system choose a free one.
ServerSettings settingsFor(std::string listen) {
  ServerSettings settings;
  settings.listen = std::move(listen);
  return settings;
}

// A server on a free loopback port whose handler each test chooses.
class HttpServerTest : public ::testing::Test {
 protected:
  // Tests that send very large headers raise headerLimit to 10 s, so that the size decides the
  // outcome and not the time the bytes take.
  void start(Handler handler, std::chrono::milliseconds headerLimit = kHeaderLimit) {
    ServerSettings settings = settingsFor("127.0.0.1:0");
    settings.handler = std::move(handler);
    settings.headerReadLimit = headerLimit;
    // A failed ASSERT leaves only this helper; the test body goes on after it.
    ASSERT_TRUE(serving_.start(std::move(settings)));
  }

  // Runs after the test's own locals are gone, so a handler that captured them by reference must
  // have finished with them before the test body ends. It also runs after tests that stopped the
  // server themselves, so a second stop has to succeed.
  void TearDown() override { EXPECT_TRUE(serving_.stop(1s).has_value()); }

  // The body is copied into the handler, which may outlive the caller's string and answers any
  // number of requests with it.
  static Handler writes(std::string body) {
    return [body](ResponseWriter& response, Request&) { response.write(body); };
  }

  // The request's whole body, or nothing when reading it failed.
  static std::optional<std::string> bodyOf(Request& request) {
    std::string body;
    // The callback returns true to ask for the next chunk. A request without a body gives an empty
    // string, which stays distinct from a failed read.
    bool read = request.readBody([&](std::string_view chunk) {
      body.append(chunk);
      return true;
    });
    return read ? std::optional<std::string>(std::move(body)) : std::nullopt;
  }

  // A client that waits kPatience at every step and fails the test when a send fails.
  testing::LoopbackClient connect() const {
    // A failed send is reported without ending the test, since the callback runs outside the test
    // body; the following read then shows the consequence.
    return testing::LoopbackClient(serving_.port(), kPatience,
                                   [](const std::string& failure) { ADD_FAILURE() << failure; });
  }

  testing::ServingServer serving_;
};

constexpr std::string_view kGet = "GET / HTTP/1.1\r\nHost: test\r\n\r\n";

// ---- header read limit -------------------------------------------------------------------

TEST_F(HttpServerTest, FirstRequestHeaderIsLimitedFromTheAccept) {
  // One client sends nothing and the other stops in the middle of a field. Neither has a complete
  // request to answer, so both are closed without a reply, and the silent one shows that the clock
  // does not wait for a first byte.
  start(writes("ok"));
  auto silent = connect();
  auto slow = connect();
  slow.send("GET / HTTP/1.1\r\nHost: te");
  EXPECT_TRUE(silent.closesSilently());
  EXPECT_TRUE(slow.closesSilently());
}

TEST_F(HttpServerTest, HeaderCompletedWithinTheLimitIsServed) {
  start(writes("ok"));
  auto client = connect();
  client.send("GET / HTTP/1.1\r\n");
  // A third of the limit, so both halves arrive in time although the header comes in two pieces.
  std::this_thread::sleep_for(kHeaderLimit / 3);
  client.send("Host: test\r\n\r\n");
  auto reply = client.read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply.body, "ok");
}

TEST_F(HttpServerTest, IdleKeptAliveConnectionOutlivesTheLimit) {
  start(writes("ok"));
  auto client = connect();
  client.send(kGet);
  ASSERT_TRUE(client.read());
  // Twice the limit passes between two requests. The limit must not run while a kept connection is
  // idle, or the second request would find it closed.
  std::this_thread::sleep_for(kHeaderLimit * 2);
  client.send(kGet);
  auto reply = client.read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply.body, "ok");
}

TEST_F(HttpServerTest, LaterRequestIsLimitedFromItsFirstByte) {
  start(writes("ok"));
  auto client = connect();
  client.send(kGet);
  ASSERT_TRUE(client.read());
  // The idle time costs nothing; the clock starts only with the bytes sent next, and then the
  // unfinished header gets the connection closed.
  std::this_thread::sleep_for(kHeaderLimit * 2);
  client.send("GET / HTTP/1.1\r\n");  // and never the rest
  EXPECT_TRUE(client.closesSilently());
}

// ---- malformed and oversized requests ----------------------------------------------------

TEST_F(HttpServerTest, OversizedHeaderGets431AndClose) {
  // Counts handler calls, to show that the refusal comes from the server before any handler runs.
  std::atomic<int> calls = 0;
  start([&](ResponseWriter&, Request&) { ++calls; }, 10s);
  auto client = connect();
  // The filler alone is 1048576 bytes. Unlike a header that is too slow, one that is too big gets
  // an answer before the close.
  client.send("GET / HTTP/1.1\r\nHost: test\r\nX-Big: " + std::string(1 << 20, 'a') + "\r\n\r\n");
  auto reply = client.read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply.status, 431);
  EXPECT_TRUE(client.closesSilently());
  EXPECT_EQ(calls, 0);
}

TEST_F(HttpServerTest, HeaderJustUnderTheSizeLimitIsServed) {
  start(writes("ok"), 10s);
  auto client = connect();
  // With the 39 bytes around the filler this header has 1000039 bytes and passes, while the one in
  // the test above has 1048615 and does not, so the limit lies between them.
  client.send("GET / HTTP/1.1\r\nHost: test\r\nX-Big: " + std::string(1000 * 1000, 'a') +
              "\r\n\r\n");
  auto reply = client.read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply.status, 200);
}

// The size limit counts the whole header, up to its empty line, however the client cuts it.
TEST_F(HttpServerTest, HeaderSizeLimitIsTheSameForEverySplit) {
  const std::size_t limit = ServerSettings{}.headerSizeLimit;
  auto headerOfSize = [](std::size_t size) {
    const std::string head = "GET / HTTP/1.1\r\nHost: test\r\nX-Fill: ";
    // The request line, the Host field and the filler's name take 36 bytes and the ending 4, so
    // the filler is size - 40. The size must be at least 40, or the unsigned subtraction wraps.
    return head + std::string(size - head.size() - 4, 'f') + "\r\n\r\n";
  };
  struct Split {
    const char* name;
    // Zero stands for no cut at all, not for a cut at the limit. The early case works out to byte
    // 20, inside the Host field.
    std::ptrdiff_t cut;  // from the limit
  };
  const Split splits[] = {
      {"whole", 0},
      {"one before the limit", -1},
      {"one past the limit", 1},
      {"inside the empty line", -2},
      {"early", -static_cast<std::ptrdiff_t>(limit) + 20},
  };
  std::atomic<int> calls = 0;
  start(
      [&](ResponseWriter& response, Request&) {
        ++calls;
        response.write("ok");
      },
      10s);
  for (const auto& split : splits) {
    SCOPED_TRACE(split.name);
    for (std::size_t size : {limit, limit + 1}) {
      SCOPED_TRACE(size == limit ? "exactly at the limit" : "one byte over");
      std::string request = headerOfSize(size);
      // A refused request ends its connection, so every size gets a fresh one.
      auto client = connect();
      // A negative offset wraps when it is converted to unsigned, and the sum wraps back, so -1
      // gives limit - 1. A cut at or behind the end of the request sends it whole at once: substr
      // clips it and the second send is skipped.
      std::size_t cut = split.cut == 0 ? request.size() : limit + split.cut;
      client.send(std::string_view(request).substr(0, cut));
      std::this_thread::sleep_for(20ms);  // so the server reads the pieces apart
      if (cut < request.size()) client.send(std::string_view(request).substr(cut));
      auto reply = client.read();
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply.status, size == limit ? 200 : 431);
    }
  }
  // Of the two sizes in each split only the exact one reaches the handler, so five splits make
  // five calls out of ten requests.
  EXPECT_EQ(calls, std::size(splits));
}

TEST_F(HttpServerTest, MalformedRequestsGet400AndClose) {
  struct Case {
    const char* name;
    std::string request;
  };
  // The first three and the last break the syntax; the one without Host is well formed but lacks a
  // field that HTTP/1.1 requires.
  const Case cases[] = {
      {"garbage request line", "HELLO\r\n\r\n"},
      {"header without colon", "GET / HTTP/1.1\r\nHost test\r\n\r\n"},
      {"bad content length", "POST / HTTP/1.1\r\nHost: test\r\nContent-Length: x\r\n\r\n"},
      {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\n\r\n"},
      {"space in target", "GET /a b HTTP/1.1\r\nHost: test\r\n\r\n"},
  };
  std::atomic<int> calls = 0;
  start([&](ResponseWriter&, Request&) { ++calls; });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own connection, because the server closes it after the 400.
    auto client = connect();
    client.send(c.request);
    auto reply = client.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply.status, 400);
    EXPECT_TRUE(client.closesSilently());
  }
  EXPECT_EQ(calls, 0);
}

// A body whose end the server cannot know must never be read as the next request: each case
// carries one, and it must stay unanswered.
TEST_F(HttpServerTest, UnframeableRequestsAreRefusedAndClosed) {
  struct Case {
    const char* name;
    std::string fields;
    int status;
  };
  // When chunked is the last coding the end of the body can be found, and only the unknown gzip
  // before it is at fault, hence 501. Two fields are joined into one list first, so splitting gzip
  // and chunked gives the same answer. The last case has a known length of 0 and is refused for
  // its second Host.
  const Case cases[] = {
      {"identity", "Transfer-Encoding: identity\r\n", 400},
      {"gzip alone", "Transfer-Encoding: gzip\r\n", 400},
      {"chunked not last", "Transfer-Encoding: chunked, identity\r\n", 400},
      {"chunked twice", "Transfer-Encoding: chunked, chunked\r\n", 400},
      {"empty coding list", "Transfer-Encoding: ,\r\n", 400},
      {"with a Content-Length", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", 400},
      {"unknown coding before chunked", "Transfer-Encoding: gzip, chunked\r\n", 501},
      {"split over two fields", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", 501},
      {"two Host headers", "Host: other\r\nContent-Length: 0\r\n", 400},
  };
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: test\r\n\r\n";
  std::atomic<int> calls = 0;
  start([&](ResponseWriter&, Request&) { ++calls; });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = connect();
    // The fields bring their own CRLF, the next CRLF ends the header, and the second request
    // follows directly where a body would begin.
    client.send("POST / HTTP/1.1\r\nHost: test\r\n" + c.fields + "\r\n" + smuggled);
    auto reply = client.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.header("Connection"), "close");
    // Silence after the first reply shows that the trailing request was not answered.
    EXPECT_TRUE(client.closesSilently());
  }
  EXPECT_EQ(calls, 0);
}

// Framings that are sound to the parser but that a careful server refuses: a Transfer-Encoding
// in HTTP/1.0, which that version does not know, and a Content-Length given as a list or
// twice. Each is answered and the connection closed, its body never read as a request.
TEST_F(HttpServerTest, AmbiguousFramingsAreRefusedAndClosed) {
  struct Case {
    const char* name;
    std::string head;
  };
  const Case cases[] = {
      {"HTTP/1.0 with chunked", "POST / HTTP/1.0\r\nHost: test\r\nTransfer-Encoding: chunked\r\n"},
      {"HTTP/1.0 with chunked and a length",
       "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n"},
      {"a list of lengths", "POST / HTTP/1.1\r\nHost: test\r\nContent-Length: 5,5\r\n"},
      {"a list with blanks", "POST / HTTP/1.1\r\nHost: test\r\nContent-Length: 5 , 5\r\n"},
      {"two length fields",
       "POST / HTTP/1.1\r\nHost: test\r\nContent-Length: 5\r\nContent-Length: 5\r\n"},
  };
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: test\r\n\r\n";
  std::atomic<int> calls = 0;
  start([&](ResponseWriter&, Request&) { ++calls; });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = connect();
    client.send(c.head + "\r\n0\r\n\r\n" + smuggled);
    auto reply = client.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.header("Connection"), "close");
    EXPECT_TRUE(client.closesSilently());
  }
  EXPECT_EQ(calls, 0);
}

TEST_F(HttpServerTest, ChunkedAsTheFinalCodingIsRead) {
  start([](ResponseWriter& response, Request& request) {
    response.write(bodyOf(request).value_or(""));
  });
  auto client = connect();
  // The coding's name is matched without case, and the empty element before the comma is skipped.
  client.send(
      "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: , CHUNKED\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
  auto reply = client.read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply.body, "abc");
  // A second request on the same connection works only if the body was read exactly to the end of
  // its last chunk.
  client.send(kGet);
  EXPECT_TRUE(client.read());
}

// ---- versions and persistent connections -------------------------------------------------

TEST_F(HttpServerTest, Http10IsServedAndClosedAfterTheResponse) {
  start(writes("ok"));
  auto client = connect();
  // HTTP/1.0 requires no Host and closes by default, so the reply must not keep the connection
  // open.
  client.send("GET / HTTP/1.0\r\n\r\n");
  auto reply = client.read();
  ASSERT_TRUE(reply);
  // Major and minor version in one number: 10 is HTTP/1.0.
  EXPECT_EQ(reply.version, 10u);
  EXPECT_EQ(reply.body, "ok");
  EXPECT_EQ(reply.header("Content-Length"), "2");
  EXPECT_TRUE(client.closesSilently());
}

TEST_F(HttpServerTest, Http10KeepAliveIsHonoured) {
  start(writes("ok"));
  auto client = connect();
  client.send("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  auto first = client.read();
  ASSERT_TRUE(first);
  // Staying open is not the default in HTTP/1.0, so the server has to confirm it.
  EXPECT_EQ(first.header("Connection"), "keep-alive");
  // Sent on the same connection, so a reply shows that it really stayed open.
  client.send("GET / HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(client.read());
}

TEST_F(HttpServerTest, ConnectionCloseIsHonoured) {
  start(writes("ok"));
  auto client = connect();
  // HTTP/1.1 would keep the connection, so the close can only come from this header.
  client.send("GET / HTTP/1.1\r\nHost: test\r\nConnection: close\r\n\r\n");
  auto reply = client.read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply.header("Connection"), "close");
  EXPECT_TRUE(client.closesSilently());
}

TEST_F(HttpServerTest, PipelinedRequestsAreAnsweredInOrder) {
  start([](ResponseWriter& response, Request& request) { response.write(request.target()); });
  auto client = connect();
  // Both requests go out in one send. What the server reads beyond the first header must be held
  // for the second request and not thrown away.
  client.send("GET /a HTTP/1.1\r\nHost: t\r\n\r\nGET /b HTTP/1.1\r\nHost: t\r\n\r\n");
  auto first = client.read();
  auto second = client.read();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first.body, "/a");
  EXPECT_EQ(second.body, "/b");
}

// A flood of small pipelined requests, as many as one read of the server takes (64 KiB) and
// all sent at once, is answered whole and in order.
TEST_F(HttpServerTest, AFloodOfPipelinedRequestsIsAnsweredInOrder) {
  start([](ResponseWriter& response, Request& request) { response.write(request.target()); });
  constexpr int kRequests = 2000;
  std::string flood;
  for (int i = 0; i < kRequests; ++i)
    flood += "GET /" + std::to_string(i) + " HTTP/1.1\r\nHost: t\r\n\r\n";
  auto client = connect();
  ASSERT_TRUE(client.send(flood));
  int inOrder = 0;
  for (int i = 0; i < kRequests; ++i) {
    auto reply = client.read();
    if (!reply || reply.body != "/" + std::to_string(i)) break;
    ++inOrder;
  }
  EXPECT_EQ(inOrder, kRequests);
}

// ---- response framing and headers --------------------------------------------------------

// A client that sends each request right after the last answer is served at its pace; a
// request longer than one read takes is still served whole.
TEST_F(HttpServerTest, QuickFollowUpsOfAnySizeAreServed) {
  start([](ResponseWriter& response, Request& request) {
    std::string body = bodyOf(request).value_or("");
    // Answers with two sizes, the X-Fill header's and the body's, so "20000 0" means that the long
    // header arrived whole and no body came.
    response.write(std::to_string(request.headers().get("X-Fill").value_or("").size()) + " " +
                   std::to_string(body.size()));
  });
  auto client = connect();
  const std::string fill(20000, 'f');
  const std::string body(30000, 'b');
  struct Case {
    std::string request;
    std::string answer;
  };
  // Small requests stand before and after the large ones, so leftovers of a large request would
  // show in the answer to the last.
  const Case cases[] = {
      {std::string(kGet), "0 0"},
      {std::string(kGet), "0 0"},
      {"GET / HTTP/1.1\r\nHost: test\r\nX-Fill: " + fill + "\r\n\r\n", "20000 0"},
      {"POST / HTTP/1.1\r\nHost: test\r\nContent-Length: 30000\r\n\r\n" + body, "0 30000"},
      {std::string(kGet), "0 0"},
  };
  for (const auto& c : cases) {
    client.send(c.request);
    auto reply = client.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply.body, c.answer);
  }
}

TEST_F(HttpServerTest, HeadGetsTheHeadersWithoutBody) {
  start(writes("hello"));
  auto client = connect();
  client.send("HEAD / HTTP/1.1\r\nHost: test\r\n\r\n");
  // The argument tells the client that no body follows; the announced length of 5 would otherwise
  // have it wait for bytes that do not come.
  auto reply = client.read(true);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply.header("Content-Length"), "5");
  EXPECT_EQ(reply.body, "");
  client.send(kGet);  // a stray body byte would break this reply
  auto next = client.read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next.body, "hello");
}

TEST_F(HttpServerTest, SmallBodyGetsContentLengthLargeOneIsChunked) {
  struct Case {
    std::size_t size;
    bool chunked;
  };
  // The switch to chunked lies somewhere between 32 KiB and 200 KiB. Up to there the server can
  // still count the body before the header goes out.
  const Case cases[] = {{0, false}, {1000, false}, {32 * 1024, false}, {200 * 1024, true}};
  start([](ResponseWriter& response, Request& request) {
    std::size_t size = std::stoul(std::string(request.target().substr(1)));
    // Written in steps of 1 KiB, so the server does not learn the size from a single write: 32 KiB
    // takes 32 writes, 1000 bytes take one short write and 0 takes none.
    for (std::size_t sent = 0; sent < size; sent += 1024) {
      response.write(std::string(std::min<std::size_t>(1024, size - sent), 'x'));
    }
  });
  auto client = connect();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    client.send("GET /" + std::to_string(c.size) + " HTTP/1.1\r\nHost: test\r\n\r\n");
    auto reply = client.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply.body, std::string(c.size, 'x'));
    // A reply has either a length or chunked framing, never both.
    EXPECT_EQ(reply.header("Content-Length").has_value(), !c.chunked);
    EXPECT_EQ(reply.header("Transfer-Encoding").value_or(""), c.chunked ? "chunked" : "");
  }
}

TEST_F(HttpServerTest, LargeBodyForHttp10EndsWithTheConnection) {
  start(writes(std::string(200 * 1024, 'x')));
  auto client = connect();
  // HTTP/1.0 has no chunked coding and this body is too large to be counted first, so only closing
  // the connection can mark its end, even though the client asked to keep it.
  client.send("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  std::string raw = client.readToClose();
  auto bodyStart = raw.find("\r\n\r\n");
  ASSERT_NE(bodyStart, std::string::npos);
  std::string head = raw.substr(0, bodyStart);
  EXPECT_EQ(head.find("Content-Length"), std::string::npos);
  EXPECT_EQ(head.find("chunked"), std::string::npos);
  // The 4 bytes are the blank line that find located; everything after it is body.
  EXPECT_EQ(raw.size() - bodyStart - 4, 200u * 1024);
}

TEST_F(HttpServerTest, ContentTypeDefaultsToPlainTextOnlyForABody) {
  struct Case {
    const char* path;
    const char* expectedType;  // empty: none
  };
  const Case cases[] = {
      {"/text", "text/plain; charset=utf-8"},
      {"/html", "text/html; charset=utf-8"},
      {"/empty", ""},
      {"/status-then-text", "text/plain; charset=utf-8"},
  };
  start([](ResponseWriter& response, Request& request) {
    std::string_view path = request.target();
    if (path == "/text") response.write("hi");
    if (path == "/html") {
      response.headers().set("Content-Type", "text/html; charset=utf-8");
      response.write("<p>");
    }
    // A 204 has no body, so no type may be made up for it.
    if (path == "/empty") response.writeHeader(204);
    if (path == "/status-then-text") {
      // Setting the status first must not cost the later body its default type.
      response.writeHeader(404);
      response.write("gone");
    }
  });
  auto client = connect();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    client.send(std::string("GET ") + c.path + " HTTP/1.1\r\nHost: test\r\n\r\n");
    auto reply = client.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply.header("Content-Type").value_or(""), c.expectedType);
    EXPECT_FALSE(reply.header("X-Content-Type-Options").has_value());
    EXPECT_TRUE(reply.header("Date").has_value());
  }
}

TEST_F(HttpServerTest, HandlerHeadersAndStatusGoOut) {
  start([](ResponseWriter& response, Request&) {
    // Set before writeHeader and therefore sent, in contrast to the field set after it.
    response.headers().set("Location", "/elsewhere");
    response.writeHeader(301);
    response.headers().set("X-Late", "ignored");  // after writeHeader: too late
  });
  auto client = connect();
  client.send(kGet);
  auto reply = client.read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply.status, 301);
  EXPECT_EQ(reply.header("Location"), "/elsewhere");
  EXPECT_FALSE(reply.header("X-Late").has_value());
  // No body was written, so the length of 0 tells the client where the reply ends.
  EXPECT_EQ(reply.header("Content-Length"), "0");
}

// ---- request bodies ----------------------------------------------------------------------

TEST_F(HttpServerTest, BodyIsStreamedToTheHandlerOnRequest) {
  start([](ResponseWriter& response, Request& request) {
    response.write(bodyOf(request).value_or("failed"));
  });
  auto client = connect();
  std::string big(100 * 1024, 'b');
  // The first request frames its body by length and the second by chunks, on one connection; the
  // second can only be understood if the first was consumed exactly.
  client.send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(big.size()) +
              "\r\n\r\n" + big);
  auto plain = client.read();
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain.body, big);
  client.send(
      "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
  auto chunked = client.read();
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked.body, "abc");
}

TEST_F(HttpServerTest, ExpectContinueIsAnsweredWhenTheHandlerReads) {
  start([](ResponseWriter& response, Request& request) {
    response.write(bodyOf(request).value_or(""));
  });
  auto client = connect();
  // The client announces 3 bytes and holds them back until it has read the 100. The handler's read
  // has to trigger that interim reply, or both sides would wait for each other.
  client.send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
  auto interim = client.read();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim.status, 100);
  client.send("abc");
  auto reply = client.read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply.body, "abc");
}

TEST_F(HttpServerTest, SmallUnreadBodyIsDrainedAndTheConnectionReused) {
  start(writes("ok"));
  auto client = connect();
  // The handler does not touch the body. Its 1000 bytes must be discarded, or the server would
  // take the z's for the start of the next request.
  client.send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 1000\r\n\r\n" +
              std::string(1000, 'z') + std::string(kGet));
  auto first = client.read();
  auto second = client.read();
  ASSERT_TRUE(first && second);
  // Without a Connection header HTTP/1.1 keeps the connection.
  EXPECT_FALSE(first.header("Connection").has_value());
  EXPECT_EQ(second.body, "ok");
}

TEST_F(HttpServerTest, LargeUnreadBodyClosesTheConnection) {
  start(writes("no"));
  auto client = connect();
  // Ten million bytes are announced and four are sent. The server must answer without waiting for
  // the rest, and close, since it cannot reach the start of a next request.
  client.send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 10000000\r\n\r\nsome");
  auto reply = client.read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply.header("Connection"), "close");
  EXPECT_TRUE(client.closesSilently());
}

// ---- concurrency and vanished clients ----------------------------------------------------

// On one event loop, a long answer that its client does not take, and handlers that say they
// will block, give the loop away: the short requests that follow are answered meanwhile, on one
// thread. Once they are done, their threads leave and the loop's thread is the only one left.
TEST_F(HttpServerTest, HandlersThatWillBlockGiveTheirLoopAwayAndTheShortOnesShareIt) {
  std::promise<void> release;
  auto released = release.get_future().share();
  ServerSettings settings = settingsFor("127.0.0.1:0");
  settings.ioThreads = 1;
  settings.handler = [this, released](ResponseWriter& response, Request& request) {
    if (request.target() == "/long") {
      // Until a write had to wait for the client, which gave the loop away.
      for (int i = 0; i < 256 && serving_.server().threads() == 1; ++i) {
        response.write(std::string(1 << 20, 'x'));
      }
      released.wait();
    }
    if (request.target() == "/block") {
      willBlock();
      willBlock();  // said twice, one thread more
      released.wait();
    }
    response.write("done");
  };
  ASSERT_TRUE(serving_.start(std::move(settings)));
  std::vector<std::unique_ptr<testing::LoopbackClient>> blocked;
  auto ask = [&](const char* target) {
    blocked.push_back(std::make_unique<testing::LoopbackClient>(serving_.port(), kPatience));
    blocked.back()->send(std::string("GET ") + target + " HTTP/1.1\r\nHost: t\r\n\r\n");
  };
  ask("/long");
  EXPECT_TRUE(::planomat::testing::waitUntil([&] { return serving_.server().threads() == 2; }));
  ask("/block");
  ask("/block");
  EXPECT_TRUE(::planomat::testing::waitUntil([&] { return serving_.server().threads() == 4; }));
  std::vector<std::unique_ptr<testing::LoopbackClient>> quick;
  for (int i = 0; i < 20; ++i) {
    quick.push_back(std::make_unique<testing::LoopbackClient>(serving_.port(), kPatience));
    quick.back()->send(kGet);
  }
  for (auto& client : quick) {
    auto reply = client->read();
    ASSERT_TRUE(reply) << reply.error;
    EXPECT_EQ(reply.body, "done");
  }
  EXPECT_EQ(serving_.server().threads(), 4u) << "the short ones share the loop's thread";
  release.set_value();
  for (auto& client : blocked) EXPECT_TRUE(client->read());
  EXPECT_TRUE(::planomat::testing::waitUntil([&] { return serving_.server().threads() == 1; }));
}

// A read that has to wait gives the loop away by itself: with one loop, a client whose body
// comes slowly holds up nobody else. (A write that waits does the same: the long answer above.)
TEST_F(HttpServerTest, ABodyThatComesSlowlyHoldsUpNoOtherClient) {
  ServerSettings settings = settingsFor("127.0.0.1:0");
  settings.ioThreads = 1;
  settings.handler = [](ResponseWriter& response, Request& request) {
    std::string body;
    (void)request.readBody([&](std::string_view chunk) {
      body += chunk;
      return true;
    });
    response.write(body.empty() ? "done" : body);
  };
  ASSERT_TRUE(serving_.start(std::move(settings)));
  auto slow = connect();
  slow.send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nhalb");
  EXPECT_TRUE(::planomat::testing::waitUntil([&] { return serving_.server().threads() == 2; }));
  auto other = connect();
  other.send(kGet);
  auto answer = other.read();
  ASSERT_TRUE(answer) << answer.error;
  EXPECT_EQ(answer.body, "done");
  slow.send("fertig");
  EXPECT_EQ(slow.read().body, "halbfertig");
}

// A handler that waits without saying so holds up its loop only until the watch hands the loop
// over: with one loop, another client is answered all the same.
TEST_F(HttpServerTest, AHandlerThatWaitsUnannouncedHoldsUpItsLoopOnlyForAMoment) {
  std::promise<void> release;
  auto released = release.get_future().share();
  ServerSettings settings = settingsFor("127.0.0.1:0");
  settings.ioThreads = 1;
  settings.handler = [released](ResponseWriter& response, Request& request) {
    if (request.target() == "/block") released.wait();
    response.write("done");
  };
  ASSERT_TRUE(serving_.start(std::move(settings)));
  auto blocked = connect();
  blocked.send("GET /block HTTP/1.1\r\nHost: t\r\n\r\n");
  auto other = connect();
  other.send(kGet);
  auto fast = other.read();
  ASSERT_TRUE(fast) << fast.error;
  EXPECT_EQ(fast.body, "done");
  EXPECT_EQ(serving_.server().threads(), 2u);
  release.set_value();
  EXPECT_TRUE(blocked.read());
}

// More waiting handlers than event loops: each has a thread of its own, and the loop still
// reads and answers everybody else.
TEST_F(HttpServerTest, HandlersWaitingBeyondTheIoThreadsDelayNobody) {
  std::promise<void> release;
  auto released = release.get_future().share();
  ServerSettings settings = settingsFor("127.0.0.1:0");
  settings.ioThreads = 1;
  settings.handler = [released](ResponseWriter& response, Request& request) {
    if (request.target() == "/block") {
      willBlock();
      released.wait();
    }
    response.write("done");
  };
  ASSERT_TRUE(serving_.start(std::move(settings)));
  std::vector<std::unique_ptr<testing::LoopbackClient>> blocked;
  for (int i = 0; i < 6; ++i) {
    blocked.push_back(std::make_unique<testing::LoopbackClient>(serving_.port(), kPatience));
    blocked.back()->send("GET /block HTTP/1.1\r\nHost: t\r\n\r\n");
  }
  EXPECT_TRUE(::planomat::testing::waitUntil([&] { return serving_.server().threads() >= 7; }));
  auto other = connect();
  other.send(kGet);
  auto fast = other.read();
  ASSERT_TRUE(fast);
  EXPECT_EQ(fast.body, "done");
  release.set_value();
  for (auto& client : blocked) EXPECT_TRUE(client->read());
}

TEST_F(HttpServerTest, WritesToAVanishedClientAreIgnored) {
  std::promise<void> finished;
  std::promise<void> clientGone;
  auto gone = clientGone.get_future().share();
  start([&, gone](ResponseWriter& response, Request&) {
    // The writes begin only once the client has closed, so none of them can succeed just because
    // it was still there.
    gone.wait();
    // 200 writes of 64 KiB make 12.5 MiB. The promise behind the loop is reached only if no write
    // blocks for good or throws.
    for (int i = 0; i < 200; ++i) response.write(std::string(64 * 1024, 'x'));
    finished.set_value();
  });
  {
    auto client = connect();
    client.send(kGet);
    client.close();
  }
  clientGone.set_value();
  EXPECT_EQ(finished.get_future().wait_for(kPatience), std::future_status::ready);
}

// ---- stopping and listening --------------------------------------------------------------

TEST_F(HttpServerTest, ShutdownEndsServingAndClosesIdleConnections) {
  start(writes("ok"));
  auto idle = connect();
  idle.send(kGet);
  // With the reply read, no request is in progress and the connection counts as idle when the
  // shutdown comes.
  ASSERT_TRUE(idle.read());
  serving_.server().shutdown(1s);
  ASSERT_TRUE(serving_.servingEndsWithin(kPatience));
  // Asks for the result of serving after it has ended by itself; a shutdown is not an error.
  EXPECT_TRUE(serving_.stop().has_value());
  EXPECT_TRUE(idle.closesSilently());
}

TEST_F(HttpServerTest, ShutdownLetsAnActiveRequestFinishThenCloses) {
  std::promise<void> entered;
  start([&](ResponseWriter& response, Request&) {
    // Makes sure the shutdown falls into a running request. The 100 ms pause keeps it running,
    // well within the 2 s it is allowed.
    entered.set_value();
    std::this_thread::sleep_for(100ms);
    response.write("finished");
  });
  auto client = connect();
  client.send(kGet);
  entered.get_future().wait();
  serving_.server().shutdown(2s);
  auto reply = client.read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply.body, "finished");
  // The request did not ask for this; the shutdown that began in the meantime does.
  EXPECT_EQ(reply.header("Connection"), "close");
  EXPECT_TRUE(client.closesSilently());
}

TEST(HttpServer, ShutdownBeforeListeningMakesListenReturnAtOnce) {
  Server server(settingsFor("127.0.0.1:0"));
  // The order is the point: the shutdown must be remembered, or listenAndServe would go on to
  // serve and not return.
  server.shutdown(1s);
  EXPECT_TRUE(server.listenAndServe().has_value());
}

TEST(HttpServer, AddressInUseIsReported) {
  asio::io_context context;
  // Takes a port chosen by the system and holds it until the end of the test, so the server's bind
  // to the same one must fail.
  tcp::acceptor taken(context, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::string address = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
  Server server(settingsFor(address));
  auto result = server.listenAndServe();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "listen tcp " + address + ": bind: address already in use");
}

TEST(HttpServer, MalformedAddressesAreReported) {
  struct Case {
    const char* address;
    const char* reason;
  };
  // The unbracketed address with two colons is ambiguous, and a bracketed one needs both its
  // closing bracket and a colon before the port. A port that is not a number is looked up by name
  // and found unknown, while 70000 is a number above the highest port, 65535.
  const Case cases[] = {
      {"foo", "missing port in address"},
      {"", "missing port in address"},
      {"1.2.3.4:5:6", "too many colons in address"},
      {"[::1:80", "missing ']' in address"},
      {"[::1]80", "missing port in address"},
      {"127.0.0.1:http-ish", "unknown port"},
      {"127.0.0.1:70000", "invalid port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    Server server(settingsFor(c.address));
    auto result = server.listenAndServe();
    ASSERT_FALSE(result.has_value());
    // The address is quoted as given, even when it is empty.
    EXPECT_EQ(result.error().message, std::string("listen tcp ") + c.address + ": " + c.reason);
  }
}

TEST(HttpServer, HostNamesAreResolved) {
  testing::ServingServer serving;
  ASSERT_TRUE(serving.start(settingsFor("localhost:0")));
  // A port other than 0 shows that the name was resolved and the system's choice of port reported
  // back.
  EXPECT_NE(serving.port(), 0);
  EXPECT_TRUE(serving.stop(1s).has_value());
}

}  // namespace
}  // namespace planomat::http
