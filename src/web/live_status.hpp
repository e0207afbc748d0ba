#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/task.hpp"

namespace planomat {

// The short form of task states that the page follows live: no outputs, only what a row shows.

// How many runs a row's strip shows, and the most a task's document gives at all.
inline constexpr std::size_t kStripRuns = 30;
inline constexpr std::size_t kAllRuns = 200;

// One task as a compact JSON object: name, enabled, running, waiting, running_since and
// next_run (each only when set), and its newest `runs` runs as {time, duration, outcome,
// manual}, newest first.
std::string taskStateJson(const TaskStatus& status, std::size_t runs);

// The zone that schedules and the page's times use, as a JSON object: its abbreviation (the
// numeric offset where the zone has none) and its offset from UTC at `wall`, as "+01:00".
std::string zoneJson(std::chrono::system_clock::time_point wall);

// {"zone": ..., "tasks": [...]} from objects made by the two functions above.
std::string statusJson(std::string_view zone, const std::vector<std::string>& tasks);

}  // namespace planomat
