#include "run/deadline.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/manual_env.hpp"
#include "support/result_text.hpp"

namespace planomat {
namespace {

using namespace std::chrono_literals;
using testing::ManualEnv;

TEST(Deadline, LimitOfZeroOrLessHasEndedByTimeout) {
  ManualEnv env;
  for (Duration limit : {Duration::zero(), -1ns, Duration::min()}) {
    Deadline deadline(env, limit);
    EXPECT_EQ(deadline.end(), DeadlineEnd::timeout) << limit.count();
    deadline.cancel();
    EXPECT_EQ(deadline.end(), DeadlineEnd::timeout) << "the first way counts";
  }
}

TEST(Deadline, TheLimitPassesOnTheEnvsClockToTheNanosecond) {
  ManualEnv env;
  Deadline deadline(env, 50ms);
  EXPECT_EQ(deadline.expiry(), env.now().mono + 50ms);
  env.advance(50ms - 1ns);
  EXPECT_EQ(deadline.end(), std::nullopt);
  env.advance(1ns);
  EXPECT_EQ(deadline.end(), DeadlineEnd::timeout);
}

TEST(Deadline, CancelEndsItAndStaysTheWayItEnded) {
  ManualEnv env;
  Deadline deadline(env, 50ms);
  deadline.cancel();
  env.advance(80ms);
  EXPECT_EQ(deadline.end(), DeadlineEnd::cancellation);
}

TEST(Deadline, TimeoutNoticedByALateCancel) {
  ManualEnv env;
  Deadline deadline(env, 20ms);
  env.advance(40ms);
  deadline.cancel();
  EXPECT_EQ(deadline.end(), DeadlineEnd::timeout);
}

TEST(Deadline, LimitBeyondTheClockNeverEndsByItself) {
  ManualEnv env;
  Deadline deadline(env, Duration::max());
  EXPECT_EQ(deadline.expiry(), Deadline::Clock::time_point::max());
  env.advance(std::chrono::years(200));
  EXPECT_EQ(deadline.end(), std::nullopt);
}

// The start asks the deadline first, with the manual env as with the real one: once it has
// ended, no process starts.
TEST(Deadline, AnEndedDeadlineRefusesTheStart) {
  struct {
    std::string name;
    Duration limit;
    Duration passed;
    bool cancel;
    std::string error;
  } const cases[] = {
      {"running", 1h, 59min, false, testing::kSucceeded},
      {"cancelled", 1h, 0s, true, "context canceled"},
      {"limit passed", 1h, 1h, false, "context deadline exceeded"},
      {"cancelled after the limit passed", 1h, 2h, true, "context deadline exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualEnv env;
    Deadline deadline(env, c.limit);
    env.advance(c.passed);
    if (c.cancel) deadline.cancel();
    ScriptOutput output;
    EXPECT_EQ(testing::errorText(env.runProcess("pwsh", {}, deadline, output, {})), c.error);
    EXPECT_EQ(env.processStarts(), c.error == testing::kSucceeded ? 1u : 0u);
  }
}

}  // namespace
}  // namespace planomat
