#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/task.hpp"

namespace planomat {

// One history entry as a line of its task's history file: the status document's object with
// its five keys ("time", "manual", "success", "duration", "output"), then a line feed.
std::string historyLine(const RunEntry& entry);

// The entry of one line (without its line feed); none when the line is not such an object.
// Output that was not valid UTF-8 comes back with U+FFFD in place of each faulty byte, as
// the status document showed it. The monotonic reading is set to match the wall-clock time
// as seen now.
std::optional<RunEntry> parseHistoryLine(std::string_view line);

// The instant of an RFC 3339 time with fractional seconds and a zone offset, as the status
// document writes it; none for any other text.
std::optional<std::chrono::system_clock::time_point> parseRfc3339(std::string_view text);

}  // namespace planomat
