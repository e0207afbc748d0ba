#pragma once

// The environment block of a child as a pure rule, so both platforms build it the same way and
// each is tested on every platform.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.hpp"

namespace planomat::platform {

// The first added variable that no environment can hold: an empty name, a name with "=" or a
// zero byte, or a value with a zero byte.
std::optional<std::string> invalidEnvironmentVariable(const EnvironmentVariables& added);

// The inherited "NAME=value" entries without those that an added variable replaces, then the
// added ones in their order. Names compare exactly, or ignoring ASCII letter case for Windows.
// An entry that starts with "=" (Windows keeps per-drive directories so) is never replaced.
std::vector<std::string> mergedEnvironment(const std::vector<std::string>& inherited,
                                           const EnvironmentVariables& added, bool ignoreCase);

}  // namespace planomat::platform
