#include "store/notify_check.hpp"

#include <algorithm>
#include <string>

#include "logging/log.hpp"
#include "store/notify_address.hpp"

namespace planomat {
namespace {

constexpr std::string_view kEvents[] = {"failure", "recovery"};

// `owner` names where the address stands: empty for the top level, else `Task "X": `.
Result<> checkAddress(std::string_view owner, std::string_view key, std::string_view url,
                      const std::function<void(std::string_view)>& warn) {
  auto address = parseNotifyAddress(url);
  if (!address) {
    return fail(ErrorKind::faulty,
                std::string(owner) + "\"" + std::string(key) + "\" " + address.error().message);
  }
  if (!address->encrypted) {
    warn("WARN: " + std::string(owner) + "\"" + std::string(key) +
         "\" geht unverschlüsselt (http://) an " + address->host);
  }
  return {};
}

Result<> checkNotify(std::string_view owner, const NotifySettings& notify,
                     const std::function<void(std::string_view)>& warn) {
  if (notify.On) {
    for (const std::string& event : *notify.On) {
      if (std::find(std::begin(kEvents), std::end(kEvents), event) != std::end(kEvents)) continue;
      return fail(ErrorKind::faulty, std::string(owner) +
                                         "\"notify.on\" kennt nur \"failure\" und \"recovery\", "
                                         "nicht " +
                                         quoteText(event));
    }
    // An empty list switches a task's notifications off and needs no address.
    if (notify.On->empty() && notify.Url.empty()) return {};
  }
  if (notify.Url.empty()) {
    return fail(ErrorKind::faulty, std::string(owner) + "\"notify\" braucht \"url\"");
  }
  return checkAddress(owner, "notify.url", notify.Url, warn);
}

}  // namespace

Result<> checkNotifications(const Config& config,
                            const std::function<void(std::string_view)>& warn) {
  if (config.Notify) {
    if (auto checked = checkNotify("", *config.Notify, warn); !checked) return checked;
  }
  if (!config.Tasks) return {};
  for (const TaskPtr& task : *config.Tasks) {
    std::string owner = "Task " + quoteText(task->Name) + ": ";
    if (auto checked = checkTaskNotifications(owner, *task, warn); !checked) return checked;
  }
  return {};
}

Result<> checkTaskNotifications(std::string_view owner, const Task& task,
                                const std::function<void(std::string_view)>& warn) {
  if (task.Notify) {
    if (auto checked = checkNotify(owner, *task.Notify, warn); !checked) return checked;
  }
  if (task.PingUrl.empty()) return {};
  return checkAddress(owner, "ping_url", task.PingUrl, warn);
}

}  // namespace planomat
