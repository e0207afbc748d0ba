#pragma once

#include <optional>
#include <string_view>

#include "base/time_point.hpp"

namespace planomat {

// Duration text such as "5m", "1h30m", "-1.5s" or ".5h" as a signed nanosecond count. Empty
// text, and any text the grammar rejects (including overflow), gives 0.
Duration parseDurationOrZero(std::string_view text);

// The same, but none for text the grammar rejects, and for empty text.
std::optional<Duration> parseDuration(std::string_view text);

}  // namespace planomat
