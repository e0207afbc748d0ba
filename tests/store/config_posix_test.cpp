// The configuration file against POSIX rules: the system's reason texts, permission bits,
// what only POSIX file systems hold at the temporary path (a symbolic link, a FIFO) and
// directories that cannot be written or read.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "store/config.hpp"
#include "store/config_writer.hpp"
#include "support/scratch_directory.hpp"

namespace planomat {
namespace {

namespace fs = std::filesystem;

Config sampleConfig() {
  Config config;
  config.Listen = "127.0.0.1:8080";
  config.Username = "u";
  config.Password = "p";
  config.CSRFSecret = "secret";
  return config;
}

class PosixConfigSave : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return scratch_.path(name); }

  bool isPrivateRegularFile(const std::string& name) const {
    struct stat status {};
    return ::lstat(path(name).c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
           (status.st_mode & 0777) == 0600;
  }

  planomat::testing::ScratchDirectory scratch_{"config-posix"};
  ConfigFile file_{path("tasks.json")};
};

TEST_F(PosixConfigSave, MissingFileNamesThePathAndTheSystemsReason) {
  auto loaded = file_.loadConfig([](std::string_view) {});
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message, path("tasks.json") + " nicht gefunden: open " +
                                        path("tasks.json") + ": no such file or directory");
}

TEST_F(PosixConfigSave, SavedFileIsReadableByItsOwnerOnly) {
  scratch_.writeText("tasks.json", "old");
  fs::permissions(path("tasks.json"), fs::perms(0644));
  ASSERT_TRUE(file_.saveConfigAtomic(sampleConfig()));
  EXPECT_TRUE(isPrivateRegularFile("tasks.json"));
}

TEST_F(PosixConfigSave, ReadOnlyDirectoryFailsTheSaveAndKeepsTheFile) {
  scratch_.writeText("tasks.json", "old");
  ASSERT_EQ(::chmod(scratch_.path().c_str(), 0500), 0);
  if (::access(scratch_.path().c_str(), W_OK) == 0) GTEST_SKIP() << "the directory stays writable";
  auto saved = file_.saveConfigAtomic(sampleConfig());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message, "open " + path(".tasks.json.tmp") + ": permission denied");
  EXPECT_EQ(scratch_.readText("tasks.json"), "old");
}

TEST_F(PosixConfigSave, LinkAtTheTemporaryPathIsNeverWrittenThrough) {
  scratch_.writeText("tasks.json", "old");
  scratch_.writeText("elsewhere", "not the configuration");
  fs::permissions(path("elsewhere"), fs::perms(0644));
  fs::create_symlink(path("elsewhere"), path(".tasks.json.tmp"));
  ASSERT_TRUE(file_.saveConfigAtomic(sampleConfig()));
  EXPECT_EQ(scratch_.readText("elsewhere"), "not the configuration");
  EXPECT_EQ(fs::status(path("elsewhere")).permissions(), fs::perms(0644));
  EXPECT_TRUE(isPrivateRegularFile("tasks.json"));
  EXPECT_EQ(scratch_.readText("tasks.json"), writeConfig(sampleConfig()));
  EXPECT_FALSE(fs::exists(fs::symlink_status(path(".tasks.json.tmp"))));
}

TEST_F(PosixConfigSave, FifoAtTheTemporaryPathDoesNotBlockTheSave) {
  scratch_.writeText("tasks.json", "old");
  ASSERT_EQ(::mkfifo(path(".tasks.json.tmp").c_str(), 0644), 0);
  ASSERT_TRUE(file_.saveConfigAtomic(sampleConfig()));
  EXPECT_TRUE(isPrivateRegularFile("tasks.json"));
  EXPECT_EQ(scratch_.readText("tasks.json"), writeConfig(sampleConfig()));
}

// Without read access the directory cannot be opened for its flush; the save must fail before
// the rename, not replace the file and then report it as not saved. Root reads any directory,
// so the save runs as the unprivileged user nobody in a child.
TEST_F(PosixConfigSave, UnreadableDirectoryFailsTheSaveAndKeepsTheFile) {
  scratch_.writeText("tasks.json", "old");
  ASSERT_EQ(::chmod(scratch_.path().c_str(), 0333), 0);
  EXPECT_EXIT(
      {
        if (::geteuid() == 0 && ::setuid(65534) != 0) std::_Exit(3);
        file_.persistOrLog(sampleConfig());
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0),
      "WARN: Konnte .*tasks.json nicht speichern: open .*: permission denied");
  ASSERT_EQ(::chmod(scratch_.path().c_str(), 0700), 0);
  EXPECT_EQ(scratch_.readText("tasks.json"), "old");
}

}  // namespace
}  // namespace planomat
