// The platform rules only POSIX has: file modes, the system's reason texts, executable bits and
// a colon-separated PATH, TZ rules and signals.

#include "platform/platform.hpp"

#include <gtest/gtest.h>

#include "platform/in_scratch_directory.hpp"
#include "support/result_text.hpp"
#include "support/scoped_environment.hpp"
#include "support/scratch_directory.hpp"
#include "support/time_zone_fixture.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace planomat::platform {
namespace {

namespace fs = std::filesystem;
using planomat::testing::errorText;

using Files = InScratchDirectory;

TEST_F(Files, CreateTruncatedMakesAPrivateFile) {
  // A umask of 022 would let a file requested with 0666 come out as 0644, so the 0600 expected
  // below must come from the call itself. The old mask is put back before the first assertion,
  // which could leave the test early.
  mode_t previous = ::umask(022);
  auto file = realFileSystem().createTruncated(path("new.json"));
  ::umask(previous);
  ASSERT_TRUE(file.has_value()) << file.error().message;
  ASSERT_TRUE((*file)->write("{}").has_value());
  ASSERT_TRUE((*file)->sync().has_value());
  ASSERT_TRUE((*file)->close().has_value());

  struct stat status {};
  ASSERT_EQ(::stat(path("new.json").c_str(), &status), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  EXPECT_EQ(readText(path("new.json")), "{}");
}

TEST_F(Files, CreateTruncatedMakesALeftOverFilePrivate) {
  // As a failed save may leave it: readable by everyone.
  writeText("left.tmp", "old", fs::perms(0644));
  // The mode given to open applies only when a file is created. An existing one keeps its 0644
  // unless its mode is changed explicitly.
  auto file = realFileSystem().createTruncated(path("left.tmp"));
  ASSERT_TRUE(file.has_value()) << file.error().message;
  ASSERT_TRUE((*file)->close().has_value());

  struct stat status {};
  ASSERT_EQ(::stat(path("left.tmp").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
}

TEST_F(Files, ErrorsNameTheOperationAndThePath) {
  // The parent directory is missing as well, otherwise createTruncated would simply create the
  // file.
  std::string missing = path("missing/tasks.json");
  struct Case {
    std::string error;
    std::string expected;
  };
  // Opening a directory for reading succeeds on POSIX and only the read fails, so that case names
  // "read" and not "open".
  Case cases[] = {
      {errorText(realFileSystem().readFile(missing)),
       "open " + missing + ": no such file or directory"},
      {errorText(realFileSystem().readFile(scratch_.path())),
       "read " + scratch_.path() + ": is a directory"},
      {errorText(realFileSystem().createTruncated(missing)),
       "open " + missing + ": no such file or directory"},
      {errorText(realFileSystem().replaceFile(missing, path("to"))),
       "rename " + missing + " " + path("to") + ": no such file or directory"},
      {errorText(fileExists(missing)), "stat " + missing + ": no such file or directory"},
  };
  for (const Case& c : cases) {
    // Stops at a call that did not fail at all, before its text is compared with a reason.
    ASSERT_NE(c.error, planomat::testing::kSucceeded) << c.expected;
    EXPECT_EQ(c.error, c.expected);
  }
}

// Runs with a PATH of its own and the scratch directory as working directory.
class ExecutableSearch : public InScratchDirectory {
 protected:
  // Puts a "tool" in every place the search could look, but only exec/tool is a right answer. The
  // one in dir is a directory, which normally has execute bits too, so checking the mode alone
  // would accept it.
  void SetUp() override {
    savedCwd_ = fs::current_path();
    fs::current_path(scratch_.directory());
    for (const char* sub : {"relative", "plain", "dir", "exec"}) fs::create_directory(path(sub));
    constexpr auto kExecutable = fs::perms::owner_all;
    constexpr auto kNotExecutable = fs::perms::owner_read | fs::perms::owner_write;
    writeText("tool", "", kExecutable);  // in the working directory
    writeText("relative/tool", "", kExecutable);
    writeText("plain/tool", "", kNotExecutable);
    fs::create_directory(path("dir/tool"));
    writeText("exec/tool", "", kExecutable);
  }
  // Runs before the members are destroyed, so the process has left the scratch directory by the
  // time scratch_ goes away.
  void TearDown() override { fs::current_path(savedCwd_); }

  void usePath(const std::string& value) const { path_.set(value); }
  void unsetPath() const { path_.unset(); }

 private:
  planomat::testing::ScopedEnvironment path_{"PATH"};
  fs::path savedCwd_;
};

TEST_F(ExecutableSearch, SkipsRelativeEntriesAndNonExecutables) {
  // The leading colon makes an empty entry, which by POSIX tradition means the working directory.
  // The first three entries therefore each lead to an executable "tool" and must be passed over
  // for being relative; the next two fail on the file itself.
  usePath(":.:relative:" + path("plain") + ":" + path("dir") + ":" + path("exec"));
  EXPECT_EQ(findExecutable("tool"), path("exec/tool"));
}

TEST_F(ExecutableSearch, TakesTheFirstMatchInPathOrder) {
  // Both files are executable, so only their order in PATH decides.
  writeText("plain/other", "", fs::perms::owner_all);
  writeText("exec/other", "", fs::perms::owner_all);
  usePath(path("plain") + ":" + path("exec"));
  EXPECT_EQ(findExecutable("other"), path("plain/other"));
}

TEST_F(ExecutableSearch, FindsNothingWithoutAnAbsoluteEntryHoldingTheName) {
  usePath(":.:relative");
  EXPECT_EQ(findExecutable("tool"), std::nullopt);
  usePath(path("exec"));
  EXPECT_EQ(findExecutable("missing"), std::nullopt);
  // Without a PATH there is no fallback to a default list of directories.
  unsetPath();
  EXPECT_EQ(findExecutable("tool"), std::nullopt);
}

using LocalTimeZone = planomat::testing::TimeZoneFixture;

// Gathers the fields in one array, so that a single comparison checks all six and a failure prints
// them together.
std::array<int, 6> fieldsOf(const LocalTime& local) {
  return {local.year, local.month, local.day, local.hour, local.minute, local.second};
}

TEST_F(LocalTimeZone, SplitsAnInstantIntoLocalFields) {
  using namespace std::chrono;
  // The sign in a TZ rule is reversed: CET-1 lies one hour east of UTC. Week 5 means the last one,
  // so summer time runs from the last Sunday of March to the last Sunday of October.
  useZone("CET-1CEST,M3.5.0,M10.5.0/3");
  // 08:07:03.25 UTC plus the summer offset of 7200 seconds gives 10:07:03 local time and
  // 250,000,000 nanoseconds.
  auto summer = sys_days(2024y / July / 5) + 8h + 7min + 3s + 250ms;
  LocalTime local = toLocalTime(summer);
  EXPECT_EQ(fieldsOf(local), (std::array<int, 6>{2024, 7, 5, 10, 7, 3}));
  EXPECT_EQ(local.nanosecond, 250'000'000);
  EXPECT_EQ(local.utcOffsetSeconds, 7200);
  EXPECT_EQ(local.zoneAbbreviation, "CEST");
}

TEST_F(LocalTimeZone, ZoneWithoutNameHasNoAbbreviation) {
  // The zone's only name is the number "+03", which must not be passed on as an abbreviation. The
  // -3 puts it three hours east.
  useZone("<+03>-3");
  LocalTime local = toLocalTime(std::chrono::system_clock::now());
  EXPECT_EQ(local.utcOffsetSeconds, 3 * 3600);
  EXPECT_EQ(local.zoneAbbreviation, "");
}

TEST_F(LocalTimeZone, FractionBeforeTheEpochCountsForward) {
  using namespace std::chrono;
  useZone("UTC0");
  // Half a second before the epoch must round down to second -1 plus 500,000,000 nanoseconds.
  // Rounding toward zero would give 1970 and a negative fraction.
  LocalTime local = toLocalTime(system_clock::time_point(-500ms));
  EXPECT_EQ(fieldsOf(local), (std::array<int, 6>{1969, 12, 31, 23, 59, 59}));
  EXPECT_EQ(local.nanosecond, 500'000'000);
}

TEST(StopNotificationsDeathTest, TerminateAndInterruptAreQueuedInsteadOfEndingTheProcess) {
  // The block runs in a child process, so its signal setup does not touch the test runner. SIGTERM
  // is raised before the wait begins, so the wait returns only if the signal was kept. The second
  // SIGINT arrives while one is already pending and must not end the process either. Code 7 is
  // reached only if both waits return.
  EXPECT_EXIT(
      {
        registerStopNotifications();
        std::raise(SIGTERM);
        waitForStopNotification();
        std::raise(SIGINT);
        std::raise(SIGINT);
        waitForStopNotification();
        std::_Exit(7);
      },
      ::testing::ExitedWithCode(7), "");
}

}  // namespace
}  // namespace planomat::platform
