// Time and size of a /metrics scrape with 1,000 tasks, taken as handleMetrics answers it, with
// full histories (200 entries per task) beside the same counts over empty histories: the two
// should cost the same, since a scrape reads no history after the first.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "service/service.hpp"
#include "support/fake_http.hpp"
#include "support/test_service.hpp"
#include "web/metrics_document.hpp"

namespace {

using namespace planomat;
using namespace std::chrono_literals;

constexpr int kTasks = 1000;
constexpr int kHistory = 200;
constexpr int kWarmUp = 3;
constexpr int kRounds = 15;

std::vector<TaskPtr> makeTasks(bool fullHistories) {
  std::vector<TaskPtr> tasks;
  auto started = std::chrono::system_clock::now() - 24h;
  for (int i = 0; i < kTasks; ++i) {
    auto task = std::make_shared<Task>();
    task->Name = "Sicherung \"B\xC3\xBCro\" " + std::to_string(i);
    task->Path = "sicherung.ps1";
    task->setSchedule("15m", i % 2 == 0);
    for (int run = 0; fullHistories && run < kHistory; ++run) {
      task->appendLog(RunEntry{TimePoint{started + run * 15min, {}},
                               run % 10 == 0 ? Trigger::manual : Trigger::scheduled,
                               run % 7 != 0 ? RunOutcome::success : RunOutcome::error, 2s,
                               std::make_shared<const std::string>("Sicherung gelaufen\n")});
    }
    tasks.push_back(task);
  }
  return tasks;
}

// Both triggers and every outcome have been seen, so every series of every task is written.
void countRuns(RunMetrics& runs, const std::vector<TaskPtr>& tasks) {
  auto started = std::chrono::system_clock::now() - 1h;
  // Indexed by run % 4, so 40 runs give each outcome ten times. Manual falls on the same remainder
  // as success: run 4 is a manual success, run 5 a scheduled error.
  const RunOutcome outcomes[] = {RunOutcome::success, RunOutcome::error, RunOutcome::timeout,
                                 RunOutcome::cancelled};
  // One empty output shared by all 40,000 entries, so recording them allocates no text.
  auto output = std::make_shared<const std::string>();
  for (const TaskPtr& task : tasks) {
    for (int run = 0; run < 40; ++run) {
      runs.record(task->Name, RunEntry{TimePoint{started + run * 1min, {}},
                                       run % 4 == 0 ? Trigger::manual : Trigger::scheduled,
                                       outcomes[run % 4], std::chrono::seconds(run * 37), output});
    }
  }
}

struct Scrape {
  double milliseconds = 0;
  std::size_t bytes = 0;
};

// The clock spans the handler call alone; building the request and the response stays outside it.
Scrape scrapeOnce(Service& service) {
  testing::FakeRequest request("GET", "/metrics");
  testing::RecordingResponse response;
  auto begin = std::chrono::steady_clock::now();
  handleMetrics(service, response, request);
  auto end = std::chrono::steady_clock::now();
  return {std::chrono::duration<double, std::milli>(end - begin).count(), response.body.size()};
}

// Takes a copy, so the caller's order survives the sort. The list must not be empty; with an even
// count the upper of the two middle values is returned.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

struct Setup {
  const char* label;
  testing::TestService fixture;
  std::vector<double> times;
  std::size_t bytes = 0;
};

testing::TestSetup setupOf(std::vector<TaskPtr> tasks) {
  testing::TestSetup setup;
  setup.tasks = std::move(tasks);
  return setup;
}

}  // namespace

int main() {
  std::printf(
      "metrics scrape, %d tasks, median of %d interleaved rounds after %d warm-up "
      "rounds (shared machine: figures are noisy, compare within this run)\n",
      kTasks, kRounds, kWarmUp);

  // A fresh process: full histories, nothing counted yet. The first scrape reads each history
  // once for its last success; the later ones do not.
  testing::TestService fresh(setupOf(makeTasks(true)));
  // These two scrapes must stay in this order with none before them, because only the first one on
  // a service pays for reading the histories.
  Scrape first = scrapeOnce(fresh.service);
  Scrape second = scrapeOnce(fresh.service);
  std::printf(
      "  fresh process, full histories: first scrape %.2f ms, next %.2f ms, %zu bytes "
      "(%.0f KiB)\n",
      first.milliseconds, second.milliseconds, second.bytes, second.bytes / 1024.0);

  Setup setups[] = {
      {"full histories, every series", testing::TestService(setupOf(makeTasks(true))), {}, 0},
      {"empty histories, every series", testing::TestService(setupOf(makeTasks(false))), {}, 0}};
  for (Setup& setup : setups) {
    // Counting comes before the warm-up, so the warm-up scrapes already write the full set of
    // series and also absorb the one-time history read.
    countRuns(*setup.fixture.service.runMetrics, *setup.fixture.service.loaded.config.Tasks);
    for (int i = 0; i < kWarmUp; ++i) scrapeOnce(setup.fixture.service);
  }
  // Alternating the setups within a round spreads a slow spell of the machine over both instead of
  // letting it skew one.
  for (int round = 0; round < kRounds; ++round) {
    for (Setup& setup : setups) {
      Scrape scrape = scrapeOnce(setup.fixture.service);
      setup.times.push_back(scrape.milliseconds);
      setup.bytes = scrape.bytes;
    }
  }
  for (Setup& setup : setups) {
    std::printf("  %-32s %.2f ms, %zu bytes (%.0f KiB)\n", setup.label, median(setup.times),
                setup.bytes, setup.bytes / 1024.0);
  }
  // Relies on the array order, full histories first; a value near 1 means history length costs
  // nothing.
  std::printf("  full / empty histories: %.2f\n",
              median(setups[0].times) / median(setups[1].times));
  return 0;
}
