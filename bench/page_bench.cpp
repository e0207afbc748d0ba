// Size and render time of the dashboard for 1,000 tasks, rendered as handleIndex does it.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "service/service.hpp"
#include "store/config.hpp"
#include "support/fake_http.hpp"
#include "support/test_service.hpp"
#include "web/page.hpp"

namespace {

using namespace planomat;

constexpr int kTasks = 1000;
constexpr int kRounds = 50;

using planomat::testing::CountingResponse;

std::vector<TaskPtr> makeTasks() {
  std::vector<TaskPtr> tasks;
  for (int i = 0; i < kTasks; ++i) {
    auto task = std::make_shared<Task>();
    task->Name = "Sicherung \"Büro\" <" + std::to_string(i) + ">";
    task->Path = "C:\\Skripte\\sicherung-" + std::to_string(i) + ".ps1";
    task->setSchedule(i % 3 == 0 ? "" : "15m", i % 2 == 0);
    tasks.push_back(task);
  }
  return tasks;
}

}  // namespace

int main() {
  if (auto loaded = loadPageTemplate(); !loaded) {
    std::fprintf(stderr, "%s\n", loaded.error().message.c_str());
    return 2;
  }
  LoadedConfig loaded = planomat::testing::testConfig(planomat::testing::TestCredentials{});
  loaded.config.Tasks = makeTasks();
  ConfigFile file("/nonexistent-planomat-bench-dir/tasks.json");
  Service service(realEnv(), std::move(loaded), file);

  std::vector<double> millis;
  CountingResponse last;
  for (int round = 0; round < kRounds; ++round) {
    CountingResponse response;
    planomat::testing::FakeRequest request("GET", "/");
    auto start = std::chrono::steady_clock::now();
    handleIndex(service, response, request);
    auto elapsed = std::chrono::steady_clock::now() - start;
    millis.push_back(std::chrono::duration<double, std::milli>(elapsed).count());
    last = response;
  }
  std::sort(millis.begin(), millis.end());
  std::printf("page_bench: %d tasks, %zu bytes in %d writes\n", kTasks, last.bytes, last.writes);
  std::printf("page_bench: render median %.2f ms, best %.2f ms, worst %.2f ms (%d rounds)\n",
              millis[millis.size() / 2], millis.front(), millis.back(), kRounds);
  return 0;
}
