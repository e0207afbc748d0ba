#include "run/manual_start.hpp"

#include <optional>
#include <utility>

namespace planomat {

Result<TimePoint> startManualRun(Env& env, std::shared_ptr<const ScriptRunner> runner,
                                 const TaskPtr& task) {
  std::optional<Task::RunTicket> ticket = task->tryBeginRun();
  if (!ticket) return fail("Task läuft bereits");
  TimePoint started = env.now();
  // The ticket is taken here, so that no other run can slip in before the run thread begins;
  // a timer's action must be copyable, so it travels in a shared holder.
  auto held = std::make_shared<std::optional<Task::RunTicket>>(std::move(ticket));
  (void)env.after(Duration::zero(), [runner = std::move(runner), task, held, started] {
    (void)runner->run(*task, std::move(**held), Trigger::manual, started);  // its entry tells
    held->reset();
  });
  return started;
}

}  // namespace planomat
