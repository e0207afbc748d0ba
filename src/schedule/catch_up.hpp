#pragma once

#include <optional>

#include "core/task.hpp"
#include "logging/time_text.hpp"

namespace planomat {

// The slot that the task's schedule had due between the end of its newest recorded run and
// `now`, when there is one: a switched-on task whose history was read back and whose next due
// time after that run has passed. None without a schedule or a history.
std::optional<TimePoint> missedSlot(const Task& task, const TimePoint& now);

}  // namespace planomat
