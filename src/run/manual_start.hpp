#pragma once

#include <memory>

#include "base/error.hpp"
#include "core/env.hpp"
#include "core/task.hpp"
#include "run/script_runner.hpp"

namespace planomat {

// Starts a manual run of the task on a thread of the env's timers and returns at once with the
// time the run's history entry will carry. Fails, without starting anything, while the task
// runs already. The run thread holds the task and the runner until the run has ended.
Result<TimePoint> startManualRun(Env& env, std::shared_ptr<const ScriptRunner> runner,
                                 const TaskPtr& task);

}  // namespace planomat
