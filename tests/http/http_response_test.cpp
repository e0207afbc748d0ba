// Pieces handed over to the response go out while the handler goes on: they must arrive in
// order with what is written around them, framed like written bytes, and a client that stops
// reading or goes away must neither hang the handler nor the server's stop.

#include "http/http_response.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "http/http_server.hpp"
#include "support/loopback_client.hpp"
#include "support/serving_server.hpp"

namespace planomat::http {
namespace {

using namespace std::chrono_literals;

constexpr auto kPatience = 5s;
constexpr std::size_t kPieceSize = 300 * 1024;  // beyond what the response holds back
constexpr int kPieces = 6;

// The body the handler below sends: a written start, pieces of one letter each, a written end.
std::string expectedBody() {
  std::string body = "start-";
  for (int piece = 0; piece < kPieces; ++piece) {
    body.append(kPieceSize, static_cast<char>('a' + piece));
  }
  return body + "-end";
}

// Fills each buffer the response gives back with the next piece, checking that it is empty.
void sendPieces(ResponseWriter& response) {
  response.write("start-");
  std::string buffer;
  for (int piece = 0; piece < kPieces; ++piece) {
    buffer.append(kPieceSize, static_cast<char>('a' + piece));
    buffer = response.handOver(std::move(buffer));
    EXPECT_TRUE(buffer.empty());
  }
  response.write("-end");
}

class HandedOverPieces : public ::testing::Test {
 protected:
  void start(Handler handler) { ASSERT_TRUE(serving_.startOnLoopback(std::move(handler))); }
  void TearDown() override { EXPECT_TRUE(serving_.stop(1s).has_value()); }

  testing::LoopbackClient connect() const {
    return testing::LoopbackClient(serving_.port(), kPatience,
                                   [](const std::string& failure) { ADD_FAILURE() << failure; });
  }

  testing::ServingServer serving_;
};

TEST_F(HandedOverPieces, ArriveInOrderChunkedAndTheConnectionIsKept) {
  start([](ResponseWriter& response, Request&) { sendPieces(response); });
  auto client = connect();
  for (int round = 0; round < 2; ++round) {
    client.send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
    auto reply = client.read();
    ASSERT_TRUE(reply) << reply.error;
    EXPECT_EQ(reply.header("Transfer-Encoding"), "chunked");
    EXPECT_TRUE(reply.body == expectedBody()) << "body of " << reply.body.size() << " bytes";
  }
}

TEST_F(HandedOverPieces, EndWithTheConnectionForHttp10) {
  start([](ResponseWriter& response, Request&) { sendPieces(response); });
  auto client = connect();
  client.send("GET / HTTP/1.0\r\n\r\n");
  std::string raw = client.readToClose();
  auto bodyStart = raw.find("\r\n\r\n");
  ASSERT_NE(bodyStart, std::string::npos);
  EXPECT_EQ(raw.substr(0, bodyStart).find("chunked"), std::string::npos);
  EXPECT_TRUE(raw.substr(bodyStart + 4) == expectedBody());
}

TEST_F(HandedOverPieces, StayOutOfTheAnswerToHead) {
  start([](ResponseWriter& response, Request&) { sendPieces(response); });
  auto client = connect();
  client.send("HEAD / HTTP/1.1\r\nHost: t\r\n\r\n");
  auto reply = client.read(true);
  ASSERT_TRUE(reply) << reply.error;
  EXPECT_EQ(reply.status, 200);
  client.send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");  // nothing of the pieces was left behind
  auto next = client.read();
  ASSERT_TRUE(next) << next.error;
  EXPECT_TRUE(next.body == expectedBody());
}

TEST_F(HandedOverPieces, StopAtTheDeclaredLength) {
  constexpr std::size_t kDeclared = 2 * kPieceSize + 100;
  start([](ResponseWriter& response, Request&) {
    response.headers().set("Content-Length", std::to_string(kDeclared));
    sendPieces(response);
  });
  auto client = connect();
  client.send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
  auto reply = client.read();
  ASSERT_TRUE(reply) << reply.error;
  EXPECT_TRUE(reply.body == expectedBody().substr(0, kDeclared));
}

TEST_F(HandedOverPieces, ToAVanishedClientAreDropped) {
  std::promise<void> clientGone;
  std::promise<void> finished;
  auto gone = clientGone.get_future().share();
  start([&, gone](ResponseWriter& response, Request&) {
    gone.wait();
    std::string buffer;
    for (int i = 0; i < 100; ++i) {
      buffer.assign(kPieceSize, 'x');
      buffer = response.handOver(std::move(buffer));
    }
    finished.set_value();
  });
  {
    auto client = connect();
    client.send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
  }
  clientGone.set_value();
  EXPECT_EQ(finished.get_future().wait_for(kPatience), std::future_status::ready);
}

// A stream of small events: each flushed one is on the wire while the handler waits, and a flush
// tells the handler when its client has gone.
TEST_F(HandedOverPieces, AFlushSendsWhatWasWrittenAtOnceAndTellsOfAClientThatHasGone) {
  std::promise<void> firstSeen;
  std::promise<void> clientGone;
  std::promise<bool> laterFlush;
  auto seen = firstSeen.get_future().share();
  auto gone = clientGone.get_future().share();
  start([&, seen, gone](ResponseWriter& response, Request&) {
    response.headers().set("Content-Type", "text/event-stream");
    response.write("data: eins\n\n");
    EXPECT_TRUE(response.flush());
    seen.wait();
    response.write("data: zwei\n\n");
    EXPECT_TRUE(response.flush());
    gone.wait();
    bool flushed = true;
    for (int i = 0; i < 100 && flushed; ++i) {
      response.write(std::string(1024, 'x'));
      flushed = response.flush();
    }
    laterFlush.set_value(flushed);
  });
  {
    auto client = connect();
    client.send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
    std::string first = client.readUntil("eins");
    EXPECT_TRUE(first.starts_with("HTTP/1.1 200 OK\r\n")) << first;
    EXPECT_NE(first.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << first;
    EXPECT_NE(first.find("data: eins\n\n"), std::string::npos) << first;
    firstSeen.set_value();
    EXPECT_NE(client.readUntil("zwei").find("data: zwei\n\n"), std::string::npos);
  }
  clientGone.set_value();
  auto result = laterFlush.get_future();
  ASSERT_EQ(result.wait_for(kPatience), std::future_status::ready);
  EXPECT_FALSE(result.get());
}

// The handler leaves with a piece still on its way: the connection closes, the server serves on.
TEST_F(HandedOverPieces, OnTheirWayWhenTheHandlerThrowsEndTheConnectionOnly) {
  start([](ResponseWriter& response, Request& request) {
    if (request.target() == "/ok") {
      response.write("ok");
      return;
    }
    std::string buffer = response.handOver(std::string(kPieceSize, 'x'));
    buffer.assign(kPieceSize, 'y');
    buffer = response.handOver(std::move(buffer));
    throw std::runtime_error("handler fails");
  });
  auto failing = connect();
  failing.send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_FALSE(failing.read());  // the chunked body never ends
  auto other = connect();
  other.send("GET /ok HTTP/1.1\r\nHost: t\r\n\r\n");
  auto reply = other.read();
  ASSERT_TRUE(reply) << reply.error;
  EXPECT_EQ(reply.body, "ok");
}

// A client that stops reading leaves a piece on its way for good; the stop still ends it.
TEST_F(HandedOverPieces, ToAClientThatStopsReadingDoNotHoldUpTheStop) {
  // The handler runs on after the stop has returned, so what it touches is its own.
  auto stuck = std::make_shared<std::promise<void>>();
  auto blocked = stuck->get_future();
  start([stuck](ResponseWriter& response, Request&) {
    std::string buffer;
    for (int i = 0; i < 200; ++i) {
      buffer.assign(kPieceSize, 'x');
      buffer = response.handOver(std::move(buffer));
      if (i == 100) stuck->set_value();  // far beyond what the socket buffers hold
    }
  });
  auto client = connect();
  client.send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(blocked.wait_for(200ms), std::future_status::timeout);  // the handler waits
  auto stopped = std::async(std::launch::async, [&] { return serving_.stop(200ms); });
  ASSERT_EQ(stopped.wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(stopped.get().has_value());
}

// A chunked body holds its last bytes back for the final chunk: however the handler's writes
// and pieces fall around that tail, the body arrives whole and in order, framed soundly.
TEST_F(HandedOverPieces, MixedWithWritesOfEverySizeArriveWhole) {
  struct Step {
    bool handOver;
    std::size_t size;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases{
      {"one large write", {{false, 100 * 1024}}},
      {"many small writes", {{false, 40 * 1024}, {false, 100}, {false, 7000}, {false, 1}}},
      {"a write the size of the tail", {{false, 40 * 1024}, {false, 8 * 1024}}},
      {"writes just over the tail", {{false, 40 * 1024}, {false, 8 * 1024 + 1}, {false, 3}}},
      {"a piece last", {{false, 10}, {true, kPieceSize}}},
      {"a small piece last", {{true, kPieceSize}, {true, 5}}},
      {"a write after pieces", {{true, kPieceSize}, {true, kPieceSize}, {false, 9000}}},
      {"pieces after small writes", {{false, 33 * 1024}, {false, 2}, {true, 100}, {true, 50000}}},
  };
  std::vector<std::string> bodies;
  for (const Case& each : cases) {
    std::string body;
    char letter = 'a';
    for (const Step& step : each.steps) {
      for (std::size_t i = 0; i < step.size; ++i) body.push_back(static_cast<char>(letter + i % 7));
      ++letter;
    }
    bodies.push_back(std::move(body));
  }
  auto chosen = std::make_shared<std::atomic<std::size_t>>(0);
  start([&cases, chosen](ResponseWriter& response, Request&) {
    const Case& each = cases[chosen->load()];
    char letter = 'a';
    std::string buffer;
    for (const Step& step : each.steps) {
      std::string part;
      for (std::size_t i = 0; i < step.size; ++i) part.push_back(static_cast<char>(letter + i % 7));
      ++letter;
      if (step.handOver) {
        buffer = response.handOver(std::move(part));
      } else {
        response.write(part);
      }
    }
  });
  auto client = connect();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    chosen->store(i);
    client.send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
    auto reply = client.read();
    ASSERT_TRUE(reply) << cases[i].name << ": " << reply.error;
    EXPECT_TRUE(reply.body == bodies[i])
        << cases[i].name << ": " << reply.body.size() << " of " << bodies[i].size() << " bytes";
  }
}

}  // namespace
}  // namespace planomat::http
