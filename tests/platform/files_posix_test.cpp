// The file calls against what only POSIX file systems hold: FIFOs, devices, symbolic links,
// directories that can be written but not read, and mode bits (files_windows_test holds the
// Windows form of the last).

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/platform.hpp"
#include "support/result_text.hpp"
#include "support/scratch_directory.hpp"

namespace planomat::platform {
namespace {

namespace fs = std::filesystem;
using planomat::testing::errorText;

// Each test gets its own scratch directory, and the paths handed to the platform layer all lie in
// it.
class PosixFiles : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return scratch_.path(name); }

  void makeFifo(const std::string& name) const {
    // A failed ASSERT leaves only this helper, so the calling test goes on.
    ASSERT_EQ(::mkfifo(path(name).c_str(), 0600), 0) << std::strerror(errno);
  }

  // Creates the file with `content` through the platform layer, as a save does.
  Result<> writeThroughPlatform(const std::string& name, std::string_view content) const {
    // The steps run in order and the first error is returned; the result of close counts too, as a
    // write may only fail there.
    auto file = realFileSystem().createTruncated(path(name));
    if (!file) return std::unexpected(file.error());
    if (auto written = (*file)->write(content); !written) return written;
    return (*file)->close();
  }

  planomat::testing::ScratchDirectory scratch_{"posix-files"};
};

TEST_F(PosixFiles, ReadFileRefusesWhatIsNoRegularFileWithoutBlocking) {
  // Nobody opens the other end, so a plain blocking open for reading would hang here. The two
  // devices would open but never reach an end.
  makeFifo("fifo");
  fs::create_symlink("/dev/zero", path("zero"));
  fs::create_symlink("/dev/urandom", path("urandom"));
  fs::create_directory(path("dir"));
  struct Case {
    const char* name;
    std::string expected;
  };
  const Case cases[] = {
      {"fifo", "read " + path("fifo") + ": not a regular file"},
      {"zero", "read " + path("zero") + ": not a regular file"},
      {"urandom", "read " + path("urandom") + ": not a regular file"},
      {"dir", "read " + path("dir") + ": is a directory"},
  };
  for (const auto& c : cases) {
    auto read = realFileSystem().readFile(path(c.name));
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error().message, c.expected);
    // These count as faulty, not as notFound, so a caller can tell an unusable path from a missing
    // file, which is checked below.
    EXPECT_EQ(read.error().kind, ErrorKind::faulty) << c.name;
  }
  auto missing = realFileSystem().readFile(path("missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::notFound);
}

TEST_F(PosixFiles, ReadFileStopsAtItsSizeBound) {
  // Checks both sides of the limit: a file of exactly the bound is read whole, and one byte more
  // is refused.
  for (auto size : {kMaxReadFileSize, kMaxReadFileSize + 1}) {
    scratch_.writeText("big", "");
    // Growing the file fills it with zero bytes without a write of that length.
    fs::resize_file(path("big"), size);
    auto read = realFileSystem().readFile(path("big"));
    if (size == kMaxReadFileSize) {
      ASSERT_TRUE(read) << read.error().message;
      EXPECT_EQ(read->size(), size);
    } else {
      EXPECT_EQ(errorText(read), "read " + path("big") + ": larger than 16 MiB");
      EXPECT_EQ(read.error().kind, ErrorKind::faulty);
    }
  }
}

TEST_F(PosixFiles, CreateTruncatedReplacesWhateverStandsAtThePath) {
  scratch_.writeText("target", "the file a link points to");
  fs::permissions(path("target"), fs::perms(0644));
  fs::create_symlink(path("target"), path("link"));
  fs::create_symlink(path("nowhere"), path("dangling"));
  makeFifo("fifo");
  // Longer than the new content and with wider rights, so leftover bytes or a kept mode would both
  // show in the loop.
  scratch_.writeText("stale", std::string(10000, 'x'));
  fs::permissions(path("stale"), fs::perms(0644));
  for (const char* name : {"link", "dangling", "fifo", "stale"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(errorText(writeThroughPlatform(name, "new")), planomat::testing::kSucceeded);
    struct stat status {};
    // lstat looks at the path itself. With stat, a link that was followed and written through
    // would pass as a regular file.
    ASSERT_EQ(::lstat(path(name).c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_EQ(scratch_.readText(name), "new");
  }
  // The links themselves were replaced: the file behind one keeps its content and mode, and the
  // missing one behind the other was not created.
  EXPECT_EQ(scratch_.readText("target"), "the file a link points to");
  EXPECT_EQ(fs::status(path("target")).permissions(), fs::perms(0644));
  EXPECT_FALSE(fs::exists(path("nowhere")));
}

TEST_F(PosixFiles, CreateTruncatedLeavesADirectoryAtThePath) {
  fs::create_directory(path("dir"));
  scratch_.writeText("dir/inside", "kept");
  EXPECT_EQ(errorText(realFileSystem().createTruncated(path("dir"))),
            "remove " + path("dir") + ": is a directory");
  // The refusal must come before anything inside the directory is removed.
  EXPECT_EQ(scratch_.readText("dir/inside"), "kept");
}

TEST_F(PosixFiles, HistoryAndTemporaryFilesAreReadableByTheirOwnerOnly) {
  // Sets a common mask so that the result does not depend on the caller's. A file requested with
  // mode 0666 would come out as 0644 and fail the check. The old mask is put back before the first
  // ASSERT, which could leave the test early.
  mode_t previous = ::umask(022);
  auto history = realHistoryFileSystem().openForAppend(path("verlauf.jsonl"));
  auto temporary = createTemporaryFile();
  ::umask(previous);
  ASSERT_TRUE(history) << history.error().message;
  ASSERT_TRUE(temporary) << temporary.error().message;
  EXPECT_TRUE((*history)->close());
  EXPECT_TRUE(temporary->file->close());
  for (const std::string& file : {path("verlauf.jsonl"), temporary->path}) {
    struct stat status {};
    ASSERT_EQ(::lstat(file.c_str(), &status), 0) << file;
    EXPECT_TRUE(S_ISREG(status.st_mode)) << file;
    EXPECT_EQ(status.st_mode & 0777, 0600u) << file;
  }
  // The temporary file chose its own path, so the test removes it itself.
  EXPECT_TRUE(removeFile(temporary->path));
}

// In a directory that can be written but not read, the directory cannot be opened for its
// flush: the rename must then not happen, or a replaced file would be reported as not saved.
// Root reads any directory, so the check runs as the unprivileged user nobody in a child.
TEST_F(PosixFiles, ReplaceFileInAnUnreadableDirectoryFailsBeforeTheRename) {
  scratch_.writeText("tasks.json", "old");
  scratch_.writeText(".tasks.json.tmp", "new");
  // Mode 0333 grants writing and searching but not reading: names can be changed in the directory,
  // yet it cannot be opened for reading.
  ASSERT_EQ(::chmod(scratch_.path().c_str(), 0333), 0);
  // The statement runs in a child process, so giving up root does not affect the other tests.
  // Status 3 marks a failed change of user and 1 an unexpected result. _Exit skips destructors, so
  // the child does not remove the scratch directory its parent still uses.
  EXPECT_EXIT(
      {
        if (::geteuid() == 0 && ::setuid(65534) != 0) std::_Exit(3);
        auto replaced = realFileSystem().replaceFile(path(".tasks.json.tmp"), path("tasks.json"));
        bool expected = !replaced && replaced.error().message ==
                                         "open " + scratch_.path() + ": permission denied";
        std::_Exit(expected ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // The fixture must be able to list the directory again to remove it.
  ASSERT_EQ(::chmod(scratch_.path().c_str(), 0700), 0);
  // Both files still hold their own content, which shows that no rename took place.
  EXPECT_EQ(scratch_.readText("tasks.json"), "old");
  EXPECT_EQ(scratch_.readText(".tasks.json.tmp"), "new");
}

}  // namespace
}  // namespace planomat::platform
