// The cost of access control per request, in process through the router: small requests with
// the seed's plain password against an Argon2id one (remembered after the first login), and the
// right password's latency while other threads flood wrong passwords from ever new addresses
// (so the throttle never steps in and each one costs a full hash, as far as the gate lets it).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "access/password_hash.hpp"
#include "support/fake_http.hpp"
#include "support/test_service.hpp"
#include "web/router.hpp"

namespace {

using namespace planomat;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 7;
constexpr int kRequestsPerRound = 20000;

http::Handler serving(Service& service) {
  auto stub = [](http::ResponseWriter& response, http::Request&) { response.write("OK"); };
  return buildRouter(service, RouteHandlers{stub, stub, stub, stub, stub, stub, stub, stub});
}

struct Setup {
  explicit Setup(const std::string& password)
      : file(testing::kUnsavableConfigPath), service(realEnv(), config(password), file) {}
  static LoadedConfig config(const std::string& password) {
    testing::TestCredentials credentials;
    credentials.password = password;
    return testing::testConfig(credentials);
  }
  ConfigFile file;
  Service service;
};

double requestsPerSecond(const http::Handler& handler, const std::string& authorization) {
  auto start = Clock::now();
  for (int i = 0; i < kRequestsPerRound; ++i) {
    testing::FakeRequest request("GET", "/api/logs?name=x");
    request.from("127.0.0.1").header("Authorization", authorization);
    testing::CountingResponse response;
    handler(response, request);
  }
  return kRequestsPerRound / std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main() {
  std::string hash = access::hashPassword("s3cret").value();
  Setup plain("s3cret");
  Setup hashed(hash);
  http::Handler plainHandler = serving(plain.service);
  http::Handler hashedHandler = serving(hashed.service);
  std::string authorization = testing::basic("admin:s3cret");
  (void)requestsPerSecond(plainHandler, authorization);  // warm-up, and the first hash
  (void)requestsPerSecond(hashedHandler, authorization);
  std::vector<double> plainRates, hashedRates;
  for (int round = 0; round < kRounds; ++round) {  // interleaved
    plainRates.push_back(requestsPerSecond(plainHandler, authorization));
    hashedRates.push_back(requestsPerSecond(hashedHandler, authorization));
  }
  double p = median(plainRates), h = median(hashedRates);
  std::printf("small requests, plain password:    %9.0f /s (median of %d)\n", p, kRounds);
  std::printf("small requests, Argon2id password: %9.0f /s (median of %d), %.2fx\n", h, kRounds,
              h / p);

  // The flood: three threads of wrong passwords, each from a new address.
  std::atomic<bool> stop{false};
  std::atomic<long> wrong{0}, busy{0};
  std::vector<std::thread> flooders;
  for (int t = 0; t < 3; ++t) {
    flooders.emplace_back([&, t] {
      std::string bad = testing::basic("admin:wrong");
      for (long i = 0; !stop; ++i) {
        testing::FakeRequest request("GET", "/");
        request.from("10." + std::to_string(t) + "." + std::to_string(i % 60000))
            .header("Authorization", bad);
        testing::RecordingResponse response;
        hashedHandler(response, request);
        ++wrong;
        if (response.status == 503) ++busy;
      }
    });
  }
  std::vector<double> latencies;
  auto until = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < until) {
    auto start = Clock::now();
    testing::FakeRequest request("GET", "/api/logs?name=x");
    request.from("127.0.0.1").header("Authorization", authorization);
    testing::CountingResponse response;
    hashedHandler(response, request);
    latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  stop = true;
  for (auto& thread : flooders) thread.join();
  std::sort(latencies.begin(), latencies.end());
  std::printf("during a wrong-password flood (3 threads, %ld wrong, %ld answered 503):\n",
              wrong.load(), busy.load());
  std::printf("  right password: %zu requests, p50 %.3f ms, p99 %.3f ms, max %.3f ms\n",
              latencies.size(), latencies[latencies.size() / 2],
              latencies[latencies.size() * 99 / 100], latencies.back());
}
