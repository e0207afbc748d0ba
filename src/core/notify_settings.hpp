#pragma once

#include <optional>
#include <string>
#include <vector>

namespace planomat {

// Where a task's failures and recoveries are posted, as written in tasks.json: the web hook's
// address and the events it hears of ("failure", "recovery"; absent: both). Checked at the load.
struct NotifySettings {
  std::string Url;
  std::optional<std::vector<std::string>> On;

  bool operator==(const NotifySettings&) const = default;
};

}  // namespace planomat
