// Start-up and page render with 10,000 calendar tasks beside 10,000 interval tasks: the load of
// tasks.json plus the arming of every timer, then the dashboard and every task's status
// document (whose next_run is where a calendar slot shows). Rounds alternate between the two
// kinds; medians of the rounds are printed.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "service/service.hpp"
#include "store/config.hpp"
#include "support/fake_http.hpp"
#include "web/page.hpp"
#include "web/status_document.hpp"

namespace {

using namespace planomat;
namespace fs = std::filesystem;

constexpr int kTasks = 10'000;
constexpr int kRounds = 7;

// A mix of what admins write: nightly, office hours, weekly, monthly, a weekday list.
const char* const kCalendars[] = {"0 2 * * *", "*/15 8-18 * * MON-FRI", "@weekly", "30 3 1 * *",
                                  "0 6,12,18 * * mon,wed,fri"};

using planomat::testing::CountingResponse;

// The two files differ in the interval text alone, so a gap between their figures comes from that
// field. Calendar expressions are dealt out in turn: task 7 gets entry 7 % 5 = 2, "@weekly", and
// each of the five serves 2,000 tasks.
std::string tasksJson(bool calendar) {
  std::string text = R"({"username": "admin", "password": "x", "csrf_secret": )"
                     R"("K3yK3yK3yK3yK3yK3yK3yK3y", "tasks": [)";
  for (int i = 0; i < kTasks; ++i) {
    std::string interval = calendar ? kCalendars[i % std::size(kCalendars)] : "15m";
    if (i > 0) text += ",";
    text += R"({"name": "Sicherung )" + std::to_string(i) + R"(", "path": "s)" + std::to_string(i) +
            R"(.ps1", "interval": ")" + interval + R"(", "enabled": true})";
  }
  return text + "]}";
}

double millisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// Each vector gains one element per round; pageBytes keeps the size from the last round.
struct Figures {
  std::vector<double> startup, arming, page, statuses;
  std::size_t pageBytes = 0;
};

void oneRound(const std::string& path, Figures& figures) {
  auto start = std::chrono::steady_clock::now();
  ConfigFile file(path);
  Result<LoadedConfig> loaded = file.loadConfig([](std::string_view) {});
  if (!loaded) {
    std::fprintf(stderr, "%s\n", loaded.error().message.c_str());
    std::exit(1);
  }
  Service service(realEnv(), std::move(*loaded), file);
  auto arming = std::chrono::steady_clock::now();
  service.scheduler.scheduleAtStartup(*service.loaded.config.Tasks);
  figures.arming.push_back(millisSince(arming));
  figures.startup.push_back(millisSince(start));

  CountingResponse page;
  planomat::testing::FakeRequest request("GET", "/");
  auto rendering = std::chrono::steady_clock::now();
  handleIndex(service, page, request);
  figures.page.push_back(millisSince(rendering));
  figures.pageBytes = page.bytes;

  auto documents = std::chrono::steady_clock::now();
  for (const TaskPtr& task : *service.loaded.config.Tasks) {
    CountingResponse status;
    writeStatusDocument(task->snapshot(planomat::TimePoint::now()), status);
  }
  figures.statuses.push_back(millisSince(documents));

  for (const TaskPtr& task : *service.loaded.config.Tasks) task->disarm();
}

// Takes a copy because it sorts. With 7 rounds it returns index 3, the fourth smallest; an even
// count would give the upper of the two middle values. The vector must not be empty.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void print(const char* kind, const Figures& f) {
  std::printf(
      "calendar_bench: %-8s start-up %7.1f ms (arming %6.1f ms), page %6.1f ms (%zu bytes), "
      "%d status documents %6.1f ms\n",
      kind, median(f.startup), median(f.arming), median(f.page), f.pageBytes, kTasks,
      median(f.statuses));
}

}  // namespace

int main() {
  if (auto loaded = loadPageTemplate(); !loaded) {
    std::fprintf(stderr, "%s\n", loaded.error().message.c_str());
    return 2;
  }
  // The process id keeps two runs at the same time out of each other's files.
  fs::path directory = fs::temp_directory_path() / ("calendar-bench-" + std::to_string(getpid()));
  fs::create_directories(directory);
  std::string intervalPath = (directory / "interval.json").string();
  std::string calendarPath = (directory / "calendar.json").string();
  // The unnamed streams are closed at the end of their statements, so both files are complete
  // before the first round reads them.
  std::ofstream(intervalPath) << tasksJson(false);
  std::ofstream(calendarPath) << tasksJson(true);

  Figures interval, calendar;
  oneRound(intervalPath, interval);  // warm-up, not counted
  oneRound(calendarPath, calendar);
  // Assigning empty figures drops the warm-up values, which would otherwise count in the medians.
  interval = {};
  calendar = {};
  for (int round = 0; round < kRounds; ++round) {
    oneRound(intervalPath, interval);
    oneRound(calendarPath, calendar);
  }
  fs::remove_all(directory);

  std::printf("calendar_bench: %d tasks each, median of %d alternating rounds\n", kTasks, kRounds);
  print("interval", interval);
  print("calendar", calendar);
  // A ratio above 1 means that the calendar tasks took longer than the interval tasks.
  std::printf("calendar_bench: calendar / interval: start-up %.2f, page %.2f, status %.2f\n",
              median(calendar.startup) / median(interval.startup),
              median(calendar.page) / median(interval.page),
              median(calendar.statuses) / median(interval.statuses));
  return 0;
}
