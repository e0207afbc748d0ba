// The platform layer's promises, written without any system call of our own, so that the same
// test holds each platform's implementation to them.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/platform.hpp"
#include "support/child_output.hpp"
#include "support/result_text.hpp"
#include "support/scratch_directory.hpp"

namespace planomat::platform {
namespace {

using namespace std::chrono_literals;
using planomat::testing::errorText;
using planomat::testing::fromUtf8;
using planomat::testing::readAll;

// Files are written through the layer under test, while scratch_ and std::filesystem give a second
// view of the same directory that does not depend on it.
class PlatformContract : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return scratch_.path(name); }

  // Stops at the first step that fails and returns its error. The content is synced before the
  // close, so a successful result covers all four calls.
  Result<> writeFile(const std::string& name, std::string_view content) {
    auto file = realFileSystem().createTruncated(path(name));
    if (!file) return std::unexpected(file.error());
    if (auto written = (*file)->write(content); !written) return written;
    if (auto synced = (*file)->sync(); !synced) return synced;
    return (*file)->close();
  }

  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. If the write
  // fails, the test is marked as failed but still gets the path and carries on.
  std::string standinScript(const std::string& name, const std::string& source) {
    EXPECT_TRUE(writeFile(name, source));
    return path(name);
  }

  planomat::testing::ScratchDirectory scratch_{"platform-contract"};
};

TEST_F(PlatformContract, ReplaceFileTakesThePlaceOfTheExistingOne) {
  ASSERT_TRUE(writeFile("tasks.json", "old"));
  ASSERT_TRUE(writeFile(".tasks.json.tmp", "new content"));
  auto replaced = realFileSystem().replaceFile(path(".tasks.json.tmp"), path("tasks.json"));
  ASSERT_TRUE(replaced) << replaced.error().message;
  // Read back both through the layer and past it, so that a mistake made alike in writing and
  // reading cannot cancel itself out.
  EXPECT_EQ(realFileSystem().readFile(path("tasks.json")), "new content");
  EXPECT_EQ(scratch_.readText("tasks.json"), "new content");
  // A missing file is reported as an error, so the result itself tests false.
  EXPECT_FALSE(fileExists(path(".tasks.json.tmp")));
  EXPECT_FALSE(std::filesystem::exists(fromUtf8(path(".tasks.json.tmp"))));
}

TEST_F(PlatformContract, CreateTruncatedCutsAnExistingFile) {
  ASSERT_TRUE(writeFile("a.txt", "a long first content"));
  ASSERT_TRUE(writeFile("a.txt", "short"));
  EXPECT_EQ(realFileSystem().readFile(path("a.txt")), "short");
  // Content the platform layer did not write, longer than any first write buffer.
  scratch_.writeText("old.json", std::string(5000, 'o'));
  // Three bytes over 5000: without the truncation the old tail would still follow "new".
  ASSERT_TRUE(writeFile("old.json", "new"));
  EXPECT_EQ(scratch_.readText("old.json"), "new");
}

TEST_F(PlatformContract, FailuresNameTheOperationAndThePath) {
  std::string missing = path("missing.json");
  // Only the start of each message is compared, because the reason after it is worded by the
  // system and differs between platforms. The calls run while the table is built; the loop only
  // looks at their texts.
  struct {
    std::string error;
    std::string prefix;
  } const cases[] = {
      {errorText(realFileSystem().readFile(missing)), "open " + missing + ": "},
      {errorText(fileExists(missing)), "stat " + missing + ": "},
      {errorText(realFileSystem().replaceFile(missing, path("b"))), "rename " + missing + " "},
      {errorText(startProcess(missing, {})), "start " + missing + ": "},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(c.error.starts_with(c.prefix)) << c.error;
    // More than three characters must follow the prefix, so a message without a reason fails here.
    EXPECT_GT(c.error.size(), c.prefix.size() + 3) << c.error;
  }
}

TEST_F(PlatformContract, NonAsciiNamesSurviveTheFileCalls) {
  ASSERT_TRUE(writeFile("Grüße ä€.json", "ü"));
  EXPECT_TRUE(fileExists(path("Grüße ä€.json")));
  EXPECT_EQ(realFileSystem().readFile(path("Grüße ä€.json")), "ü");
  // Looks the name up without the layer: if its calls all garbled the name in the same way, the
  // checks above would still agree with each other.
  EXPECT_TRUE(std::filesystem::exists(scratch_.directory() / fromUtf8("Grüße ä€.json")));
}

TEST(PlatformRandom, FillsTheWholeBufferWithFreshBytes) {
  std::array<unsigned char, 4096> first{}, second{};
  ASSERT_TRUE(cryptoRandom(first));
  ASSERT_TRUE(cryptoRandom(second));
  // Two honest fills of 4096 bytes are equal with negligible probability, so equality means that
  // the bytes are not fresh.
  EXPECT_NE(first, second);
  // No 64-byte stretch left at zero, so no part of the buffer (its end included) was skipped.
  for (std::size_t offset = 0; offset < first.size(); offset += 64) {
    auto start = first.begin() + static_cast<std::ptrdiff_t>(offset);
    // Checks the 64 blocks one by one. A block of 64 random bytes is all zero with probability
    // 2^-512, so a hit means that it kept its initial value.
    EXPECT_FALSE(std::all_of(start, start + 64, [](unsigned char b) { return b == 0; })) << offset;
  }
  // An empty buffer is a valid request and succeeds.
  EXPECT_TRUE(cryptoRandom({}));
}

// The local fields minus the offset must name the instant again, whatever the zone.
TEST(PlatformLocalTime, FieldsAndOffsetGiveBackTheInstant) {
  using namespace std::chrono;
  // A winter and a summer date cover both offsets of a zone with summer time. One nanosecond after
  // the epoch still falls in 1969 in zones west of UTC.
  const sys_time<nanoseconds> instants[] = {
      sys_days{2026y / 1 / 15} + 3h + 4min + 5s + 123456789ns,
      sys_days{2026y / 7 / 15} + 23h + 59min + 59s,
      sys_days{2024y / 2 / 29} + 12h,
      sys_days{1970y / 1 / 1} + 1ns,
  };
  for (auto instant : instants) {
    LocalTime local = toLocalTime(time_point_cast<system_clock::duration>(instant));
    // Reads the local fields as if they were UTC, which is off by exactly the offset. With an
    // offset of 7200, 23:59:59 UTC on 15 July gives fields for 01:59:59 on the 16th, and taking
    // 7200 seconds away leads back to the instant.
    auto fields = sys_days{year{local.year} / local.month / local.day} + hours{local.hour} +
                  minutes{local.minute} + seconds{local.second} + nanoseconds{local.nanosecond};
    EXPECT_EQ(fields - seconds{local.utcOffsetSeconds}, instant)
        << local.year << "-" << local.month << "-" << local.day << " " << local.hour << ":"
        << local.minute << ":" << local.second << " offset " << local.utcOffsetSeconds;
  }
}

TEST(PlatformProcess, ArgumentsArriveUnchangedAndStandardInputIsEmpty) {
  // Windows passes a child one command line instead of a list, so these are the values that
  // quoting can damage: empty ones, blanks, quotes, and backslashes in front of a quote or at the
  // end, where they would escape the closing quote.
  const std::vector<std::string> arguments = {
      "-File",
      "",
      "a b",
      "tab\there",
      R"(say "hi")",
      R"(trailing\)",
      "two\\\\",
      R"(C:\My Scripts\)",
      R"(\\server\share\x y.ps1)",
      R"(\"\\")",
      "Grüße ä€.ps1",
  };
  auto process = startProcess(PLANOMAT_ECHO_ARGUMENTS, arguments);
  ASSERT_TRUE(process) << process.error().message;
  std::string output = readAll(**process);
  std::string expected;
  // The child ends each argument with a NUL, so an empty argument shows up as a lone NUL and a
  // split one as an extra NUL.
  for (const auto& argument : arguments) expected += argument + '\0';
  // Nothing may follow "stdin:", which shows that the child met the end of its input at once.
  EXPECT_EQ(output, expected + "stdin:");
  // The child exits with the number of arguments it received, here 11.
  EXPECT_EQ((*process)->wait(), arguments.size());
}

class StandinProcess : public PlatformContract {
 protected:
  Result<std::unique_ptr<ChildProcess>> run(const std::string& script,
                                            const EnvironmentVariables& environment = {}) {
    // The script comes last because PowerShell takes everything after -File as the script and its
    // own arguments.
    return startProcess(kStandin, {"-NoProfile", "-ExecutionPolicy", "Bypass", "-File", script},
                        environment);
  }

  // The pieces are joined at compile time, so both macros must expand to string literals.
  const std::string kStandin = PLANOMAT_STANDIN_DIR "/pwsh" PLANOMAT_EXECUTABLE_SUFFIX;
};

TEST_F(StandinProcess, MergedOutputInOrderAndTheExitCode) {
  // The error line stands between two output lines, so the text matches only if both streams are
  // merged in the order written.
  auto process = run(standinScript("order.ps1",
                                   "Write-Output 'out'\n[Console]::Error.WriteLine('err')\n"
                                   "Write-Output 'Grüße'\nexit 3\n"));
  ASSERT_TRUE(process) << process.error().message;
  EXPECT_EQ(readAll(**process), "out\nerr\nGrüße\n");
  EXPECT_EQ((*process)->wait(), 3u);
}

TEST_F(StandinProcess, KillEndsTheOutputAndGivesExitCodeOne) {
  auto process =
      run(standinScript("sleep.ps1", "Write-Output 'started'\nStart-Sleep -Seconds 60\n"));
  ASSERT_TRUE(process) << process.error().message;
  char buffer[64];
  // Waiting for the first line proves that the script is running before it is killed. The 30
  // seconds stay below its sleep of 60.
  auto chunk = (*process)->readOutput(buffer, 30s);
  ASSERT_TRUE(chunk);
  EXPECT_EQ(std::string(buffer, chunk->size), "started\n");
  (*process)->kill();
  // Returns only once the output has ended, so it also shows that the kill closed the child's end
  // of the pipe.
  EXPECT_EQ(readAll(**process), "");
  EXPECT_EQ((*process)->wait(), 1u);
  (*process)->kill();  // after the exit: no effect
}

TEST_F(StandinProcess, AddedVariablesReachTheChildBesideTheInheritedOnes) {
  auto process = run(standinScript("env.ps1",
                                   "Write-Output $env:PLANOMAT_ADDED\n"
                                   "Write-Output $env:PLANOMAT_EMPTY\n"
                                   "Write-Output $env:PATH\n"),
                     {{"PLANOMAT_ADDED", "Grüße ä€"}, {"PLANOMAT_EMPTY", ""}});
  ASSERT_TRUE(process) << process.error().message;
  std::string output = readAll(**process);
  EXPECT_EQ((*process)->wait(), 0u);
  EXPECT_TRUE(output.starts_with("Grüße ä€\n\n")) << output;
  // With an empty PATH the output would be exactly this long: the added value, an empty line and a
  // third line holding nothing but its newline.
  EXPECT_GT(output.size(), std::string("Grüße ä€\n\n\n").size()) << "PATH was not inherited";
}

TEST_F(StandinProcess, AnInvalidVariableFailsTheStart) {
  // An environment entry is stored as name=value, so this one would reach the child as a variable
  // A with the value "B=x".
  auto process = run(standinScript("never.ps1", "Write-Output 'nie'\n"), {{"A=B", "x"}});
  // The reason is the layer's own wording and not the system's, so the whole message can be
  // compared on every platform.
  EXPECT_EQ(errorText(process), "start " + kStandin + ": invalid environment variable A=B");
}

TEST_F(StandinProcess, StartsInTheGivenWorkingDirectory) {
  std::string script = standinScript("pwd.ps1", "Write-Output $PWD.Path\n");
  std::filesystem::create_directories(scratch_.directory() / "ort");
  auto process = startProcess(
      kStandin, {"-NoProfile", "-ExecutionPolicy", "Bypass", "-File", script}, {}, path("ort"));
  ASSERT_TRUE(process) << process.error().message;
  EXPECT_EQ(readAll(**process), path("ort") + "\n");
  EXPECT_EQ((*process)->wait(), 0u);

  auto missing = startProcess(
      kStandin, {"-NoProfile", "-ExecutionPolicy", "Bypass", "-File", script}, {}, path("fehlt"));
  EXPECT_TRUE(errorText(missing).starts_with("start " + kStandin + ": ")) << errorText(missing);
}

TEST(PlatformPaths, AbsolutePathJoinsTheWorkingDirectory) {
  const std::string here = planomat::testing::utf8(std::filesystem::current_path());
  auto relative = absolutePath("a/b.ps1");
  ASSERT_TRUE(relative) << relative.error().message;
  EXPECT_EQ(*relative, joinPath(here, "a/b.ps1"));
  EXPECT_TRUE(isAbsolutePath(*relative)) << *relative;
  EXPECT_FALSE(isAbsolutePath("a/b.ps1"));
  EXPECT_EQ(absolutePath(*relative), *relative);
}

TEST_F(StandinProcess, AnEmptyPipeYieldsNothingWithinTheWait) {
  auto process = run(standinScript("quiet.ps1", "Start-Sleep -Seconds 60\n"));
  ASSERT_TRUE(process) << process.error().message;
  char buffer[64];
  auto chunk = (*process)->readOutput(buffer, 50ms);
  ASSERT_TRUE(chunk);
  // Size zero without the end flag means "nothing yet"; a caller that took it for the end would
  // lose later output.
  EXPECT_EQ(chunk->size, 0u);
  EXPECT_FALSE(chunk->ended);
}

}  // namespace
}  // namespace planomat::platform
