#pragma once

#include <functional>
#include <string_view>

#include "base/error.hpp"
#include "store/config.hpp"

namespace planomat {

// The load's check of every notification address and event list, the top-level default's
// first, then each task's in list order. A plain http:// address is a warning; any other fault
// is the message after "tasks.json fehlerhaft: ".
Result<> checkNotifications(const Config& config,
                            const std::function<void(std::string_view)>& warn);

// One task's own notification address and heartbeat address, with messages that begin with
// `owner` and then the key in quotation marks ("\"ping_url\" enthält ...").
Result<> checkTaskNotifications(std::string_view owner, const Task& task,
                                const std::function<void(std::string_view)>& warn);

}  // namespace planomat
