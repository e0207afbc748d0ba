#pragma once

#include <functional>
#include <string_view>

#include "base/error.hpp"
#include "store/config.hpp"

namespace planomat {

// One task's run policy: the first malformed value as its German message, which begins with the
// key ("retries.count muss ...", "overlap muss ...").
Result<> checkRunPolicy(const RunPolicy& policy);

// The run policies of every task and the limit of concurrent runs, checked after the tasks
// were read: the first malformed value comes back as its German message (without the file's
// name). A catch_up that cannot work for want of a history folder is one warning for all.
Result<> checkRunPolicies(const Config& config, const std::function<void(std::string_view)>& warn);

}  // namespace planomat
