#include "notify/run_notifier.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include "logging/log.hpp"
#include "store/notify_address.hpp"

namespace planomat {
namespace {

// Shorter texts would be replaced wherever they happen to stand in an output.
constexpr std::size_t kShortestSecret = 4;

bool wants(const NotifySettings& notify, NotifyEvent event) {
  if (!notify.On) return true;
  std::string_view name = event == NotifyEvent::failure ? "failure" : "recovery";
  return std::find(notify.On->begin(), notify.On->end(), name) != notify.On->end();
}

bool anyDestination(const Config& config) {
  if (!config.Tasks) return false;
  return std::any_of(config.Tasks->begin(), config.Tasks->end(), [&](const TaskPtr& task) {
    const auto& notify = task->Notify ? task->Notify : config.Notify;
    return !task->PingUrl.empty() || (notify && !notify->Url.empty());
  });
}

}  // namespace

// A waiting notification keeps only the end of the output that it may show, with room for a
// secret cut at its front, not the whole run's megabyte.
std::string RunNotifier::keptOutput(const RunEntry& entry) const {
  if (!entry.Output) return {};
  std::size_t room = kNotifiedOutput;
  for (const std::string& secret : settings_->secrets)
    room = std::max(room, kNotifiedOutput + secret.size());
  std::string_view output = *entry.Output;
  return std::string(output.substr(output.size() - std::min(output.size(), room)));
}

RunNotifier::RunNotifier(NotifierSettings settings, std::unique_ptr<DeliveryQueue> queue)
    : settings_(std::make_shared<const NotifierSettings>(std::move(settings))),
      queue_(std::move(queue)) {}

void RunNotifier::runStarted(const Task& task) {
  try {
    ping(task, "/start");
  } catch (const std::exception&) {
    // Without memory for the ping the run goes on unannounced.
  }
}

void RunNotifier::outcome(const FinishedRun& run) {
  try {
    ping(run.task, run.entry.success() ? "" : "/fail");
    std::optional<NotifyEvent> event = eventOf(run);
    const NotifySettings* notify = notifyOf(run.task);
    if (!event || !notify || notify->Url.empty() || !wants(*notify, *event)) return;
    RunFacts facts{run.task.Name, run.entry, run.error ? "" : run.error.error().message};
    facts.entry.Output = std::make_shared<const std::string>(keptOutput(run.entry));
    queue_->enqueue(Delivery{"Benachrichtigung für Task " + quoteText(run.task.Name), "POST",
                             notify->Url, [facts = std::move(facts), event, settings = settings_] {
                               return notificationDocument(facts, *event, settings->host,
                                                           settings->secrets);
                             }});
  } catch (const std::exception&) {
    // Without memory for the notification the outcome stays recorded in the history alone.
  }
}

const NotifySettings* RunNotifier::notifyOf(const Task& task) const {
  if (task.Notify) return &*task.Notify;
  return settings_->defaultNotify ? &*settings_->defaultNotify : nullptr;
}

std::optional<NotifyEvent> RunNotifier::eventOf(const FinishedRun& run) {
  bool failed = !run.entry.success();
  bool failedBefore = false;
  {
    MutexLock lock(mutex_);
    bool& last = failedLast_[run.task.Name];
    failedBefore = std::exchange(last, failed);
  }
  if (failed) return NotifyEvent::failure;
  if (failedBefore) return NotifyEvent::recovery;
  return std::nullopt;
}

void RunNotifier::ping(const Task& task, std::string_view suffix) {
  if (task.PingUrl.empty()) return;
  queue_->enqueue(Delivery{
      "Ping für Task " + quoteText(task.Name), "GET", pingAddress(task.PingUrl, suffix), {}});
}

StartObserver startObserverOf(const std::shared_ptr<RunNotifier>& notifier) {
  if (!notifier) return {};
  return [notifier](const Task& task) { notifier->runStarted(task); };
}

OutcomeObserver outcomeObserverOf(const std::shared_ptr<RunNotifier>& notifier) {
  if (!notifier) return {};
  return [notifier](const FinishedRun& run) { notifier->outcome(run); };
}

std::vector<std::string> configSecrets(const Config& config) {
  std::vector<std::string> secrets = {config.Password, config.CSRFSecret};
  for (const auto* entries : {&config.Users, &config.Tokens}) {
    if (!*entries) continue;
    for (const access::Entry& entry : **entries) secrets.push_back(entry.Secret);
  }
  std::erase_if(secrets, [](const std::string& secret) { return secret.size() < kShortestSecret; });
  return secrets;
}

Result<std::shared_ptr<RunNotifier>> makeRunNotifier(Env& env, const Config& config,
                                                     DeliveryQueue::Log log) {
  if (!anyDestination(config)) return std::shared_ptr<RunNotifier>();
  auto client = platform::makeWebClient(config.NotifyCaFile);
  if (!client) return std::unexpected(client.error());
  auto queue =
      std::make_unique<DeliveryQueue>(env, std::move(*client), DeliveryLimits{}, std::move(log));
  return std::make_shared<RunNotifier>(
      NotifierSettings{config.Notify, platform::hostName(), configSecrets(config)},
      std::move(queue));
}

}  // namespace planomat
