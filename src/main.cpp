// The entry point: start-up in a fixed order, serving on this thread, and the orderly stop; the
// same from a console and as a service.

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "access/commands.hpp"
#include "core/env.hpp"
#include "http/http_server.hpp"
#include "logging/log.hpp"
#include "logging/time_text.hpp"
#include "platform/detached_thread.hpp"
#include "platform/platform.hpp"
#include "platform/standard_streams.hpp"
#include "platform/system_service.hpp"
#include "platform/tls.hpp"
#include "platform/wall_clock_watch.hpp"
#include "run/run_command.hpp"
#include "service/service.hpp"
#include "service/task_editor.hpp"
#include "store/config.hpp"
#include "store/history_store.hpp"
#include "web/live_api.hpp"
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
// land in the full queue and change nothing. The pages' streams end first, so that the
// server's stop does not wait for them.
void startStopWatcher(Service& service, http::Server& server, StatusWatch& liveWatch) {
  bool started = platform::startDetachedThread([&service, &server, &liveWatch] {
    platform::waitForStopNotification();
    logLine("Beende... speichere Konfiguration.");
    service.persistOrLog();
    liveWatch.close();
    server.shutdown(kStopLimit);
  });
  if (!started) logFatal("Kein Thread für das Beenden verfügbar");
}

// Reads tasks.json again at each reload notification (SIGHUP, a service's parameter change); a
// faulty file is logged by the reload and changes nothing.
void startReloadWatcher(Service& service) {
  platform::registerReloadNotifications();
  bool started = platform::startDetachedThread([&service] {
    for (;;) {
      platform::waitForReloadNotification();
      (void)reloadTasks(service);
    }
  });
  if (!started) logFatal("Kein Thread für das Neuladen verfügbar");
}

// Without the watch a calendar task sees a clock change only at its next check, within a minute.
// Made also without tasks: on Windows its window is what hears of a log-off.
std::unique_ptr<platform::WallClockWatch> followWallClockOrWarn(const Service& service) {
  auto watch = service.scheduler.followWallClock(
      [registry = service.registry] { return registry->tasks(); });
  if (watch) return std::move(*watch);
  logLine("WARN: Uhrumstellungen werden erst nach bis zu einer Minute bemerkt: " +
          watch.error().message);
  return nullptr;
}

// The HTTPS pair when tasks.json names one; a pair that fails its checks ends the start.
std::shared_ptr<platform::TlsServer> openTlsOrExit(const Config& config) {
  if (!config.Tls) return nullptr;
  auto opened = platform::openTlsServer({config.Tls->Certificate, config.Tls->Key}, logLine);
  if (!opened) logFatal(opened.error().message);
  return std::move(*opened);
}

http::ServerSettings serverSettings(const Service& service, http::Handler handler,
                                    std::shared_ptr<platform::TlsServer> tls) {
  http::ServerSettings settings;
  settings.listen = service.loaded.config.Listen;
  settings.handler = std::move(handler);
  settings.headerReadLimit = kHeaderReadLimit;
  settings.tls = std::move(tls);
  return settings;
}

// Web hooks and pings when tasks.json names any; an extra CA that does not read ends the start.
std::shared_ptr<RunNotifier> makeNotifierOrExit(Env& env, const Config& config) {
  auto made = makeRunNotifier(env, config, logLine);
  if (!made) logFatal("Benachrichtigungen: " + made.error().message);
  return std::move(*made);
}

// Ends the process itself: it exits without unwinding, so what it builds lives until then.
[[noreturn]] void runProgram() {
  loadTemplateOrExit();

  Env& env = realEnv();
  ConfigFile configFile("tasks.json", env.configFiles());
  LoadedConfig loaded = loadConfigOrExit(configFile);
  auto tls = openTlsOrExit(loaded.config);  // before any timer is armed
  restoreHistories(loaded, env, logLine);
  auto notifications = makeNotifierOrExit(env, loaded.config);
  Service service(env, std::move(loaded), configFile, std::move(notifications));
  if (const auto& tasks = service.loaded.config.Tasks) {
    service.scheduler.scheduleAtStartup(*tasks);
    service.scheduler.catchUpAtStartup(*tasks);
  }

  if (auto warning = missingInterpreterWarning()) logLine(*warning);
  for (const TaskPtr& task : service.loaded.config.Tasks.value_or(std::vector<TaskPtr>{})) {
    if (auto warning = chosenInterpreterWarning(*task)) logLine(*warning);
  }

  std::shared_ptr<StatusWatch> liveWatch = makeStatusWatch(service);
  http::Server server(serverSettings(service, buildRouter(service, liveWatch), std::move(tls)));
  platform::registerStopNotifications();
  auto clockWatch = followWallClockOrWarn(service);  // after the queue its window may post to
  startStopWatcher(service, server, *liveWatch);
  // The certificate files named at start-up may hold a new pair; other paths need a restart.
  service.onReload = [&server](const Config&) { (void)server.reloadTls(); };
  startReloadWatcher(service);
  platform::reportServiceRunning();

  std::string scheme = service.loaded.config.Tls ? "https://" : "http://";
  logLine("Weboberfläche: " + scheme + service.loaded.config.Listen + "  (Basic Auth aktiv)");
  auto served = server.listenAndServe();
  if (!served) logFatal(served.error().message);
  logLine("Server gestoppt.");
  platform::endProcess(0);  // other threads are neither awaited nor stopped
}

}  // namespace

int main(int argc, char** argv) {
  if (auto status = access::runCommand(platform::programArguments(argc, argv))) return *status;
  platform::returnLargeFreedBlocksToTheSystem();
  platform::runAsServiceWhenStartedByOne(runProgram);
  runProgram();
}
