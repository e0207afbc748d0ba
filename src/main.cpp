// The entry point: start-up in a fixed order, serving on this thread, and the orderly stop; the
// same from a console and as a service.

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <utility>

#include "http/http_server.hpp"
#include "logging/log.hpp"
#include "logging/time_text.hpp"
#include "platform/platform.hpp"
#include "platform/standard_streams.hpp"
#include "platform/system_service.hpp"
#include "service/service.hpp"
#include "store/config.hpp"
#include "store/history_store.hpp"
#include "web/page.hpp"
#include "web/router.hpp"

namespace {

using namespace planomat;

constexpr auto kHeaderReadLimit = std::chrono::seconds(10);
constexpr auto kStopLimit = std::chrono::seconds(5);

// A template that does not parse ends the start before the configuration is read.
void loadTemplateOrExit() {
  auto loaded = loadPageTemplate();
  if (loaded) return;
  platform::writeStandardError(loaded.error().message + "\n");
  platform::endProcess(2);
}

LoadedConfig loadConfigOrExit(const ConfigFile& file) {
  auto loaded = file.loadConfig([](std::string_view warning) { logLine(warning); });
  if (!loaded) logFatal(loaded.error().message);
  return std::move(*loaded);
}

// Waits for an interrupt or terminate, saves, and closes the server. Later notifications
// land in the full queue and change nothing.
void startStopWatcher(Service& service, http::Server& server) {
  std::thread([&service, &server] {
    platform::waitForStopNotification();
    logLine("Beende... speichere Konfiguration.");
    service.persistOrLog();
    server.shutdown(kStopLimit);
  }).detach();
}

http::ServerSettings serverSettings(const Service& service, http::Handler handler) {
  http::ServerSettings settings;
  settings.listen = service.loaded.config.Listen;
  settings.handler = std::move(handler);
  settings.headerReadLimit = kHeaderReadLimit;
  // Short handlers share a thread per core; those that wait long say so and step aside.
  settings.handlerLimit = std::max(2u, std::thread::hardware_concurrency());
  return settings;
}

// Ends the process itself: it exits without unwinding, so what it builds lives until then.
[[noreturn]] void runProgram() {
  loadTemplateOrExit();

  ConfigFile configFile("tasks.json");
  LoadedConfig loaded = loadConfigOrExit(configFile);
  restoreHistories(loaded, platform::realHistoryFileSystem(), logLine);
  TimePoint startedAt = TimePoint::now();
  Service service(std::move(loaded), startedAt, configFile);
  if (const auto& tasks = service.loaded.config.Tasks) service.scheduler.scheduleAtStartup(*tasks);

  http::Server server(serverSettings(service, buildRouter(service)));
  platform::registerStopNotifications();
  startStopWatcher(service, server);
  platform::reportServiceRunning();

  logLine("Weboberfläche: http://" + service.loaded.config.Listen + "  (Basic Auth aktiv)");
  auto served = server.listenAndServe();
  if (!served) logFatal(served.error().message);
  logLine("Server gestoppt.");
  platform::endProcess(0);  // other threads are neither awaited nor stopped
}

}  // namespace

int main() {
  platform::returnLargeFreedBlocksToTheSystem();
  platform::runAsServiceWhenStartedByOne(runProgram);
  runProgram();
}
