// The files the service creates are private on Windows as on POSIX (mode 0600 there): their
// access control list grants the owner, the system and the administrators, nobody else, and
// takes nothing from the folder.

#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "platform/platform.hpp"
#include "support/access_rules_windows.hpp"
#include "support/scratch_directory.hpp"

namespace planomat::platform {
namespace {

// Where the file system keeps no access control lists (Wine), only the Unix mode it derives
// one from is seen; privacyFault then checks that no other users are let in.
class WindowsFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!planomat::testing::keepsAccessRules(scratch_.path())) {
      std::cout << "[   NOTE   ] this file system keeps no access control lists (Wine derives "
                   "them from the Unix mode): only the grants to other users are checked\n";
    }
  }

  std::string path(const std::string& name) const { return scratch_.path(name); }

  static Result<> close(Result<std::unique_ptr<WritableFile>> file) {
    if (!file) return std::unexpected(file.error());
    if (auto written = (*file)->write("{}"); !written) return written;
    return (*file)->close();
  }

  planomat::testing::ScratchDirectory scratch_{"windows-files"};
};

TEST_F(WindowsFiles, EveryFileTheServiceCreatesIsPrivate) {
  struct Case {
    std::string name;
    std::function<Result<std::string>()> create;  // the path of the file made
  };
  std::string temporary;  // outside the scratch directory, so removed here
  const Case cases[] = {
      {"configuration, new",
       [&]() -> Result<std::string> {
         if (auto made = close(realFileSystem().createTruncated(path("new.json"))); !made) {
           return std::unexpected(made.error());
         }
         return path("new.json");
       }},
      // As a failed save may leave it, with the folder's rules.
      {"configuration, over a left-over file",
       [&]() -> Result<std::string> {
         scratch_.writeText(".tasks.json.tmp", "old");
         if (auto made = close(realFileSystem().createTruncated(path(".tasks.json.tmp"))); !made) {
           return std::unexpected(made.error());
         }
         return path(".tasks.json.tmp");
       }},
      {"history file, new",
       [&]() -> Result<std::string> {
         if (auto made = close(realHistoryFileSystem().openForAppend(path("verlauf.jsonl")));
             !made) {
           return std::unexpected(made.error());
         }
         return path("verlauf.jsonl");
       }},
      {"temporary file",
       [&]() -> Result<std::string> {
         auto made = createTemporaryFile();
         if (!made) return std::unexpected(made.error());
         temporary = made->path;
         if (auto written = made->file->write("{}"); !written) {
           return std::unexpected(written.error());
         }
         if (auto closed = made->file->close(); !closed) return std::unexpected(closed.error());
         return made->path;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = c.create();
    ASSERT_TRUE(file) << file.error().message;
    EXPECT_EQ(planomat::testing::privacyFault(*file), "");
    EXPECT_EQ(realFileSystem().readFile(*file), "{}") << "its owner still reads it";
  }
  if (!temporary.empty()) {
    EXPECT_TRUE(removeFile(temporary));
  }
}

// A file created by another program has the folder's rules: the check above would pass on a
// system that made every file private by itself.
TEST_F(WindowsFiles, AFileMadeElsewhereIsNotPrivate) {
  scratch_.writeText("elsewhere.txt", "x");
  EXPECT_NE(planomat::testing::privacyFault(path("elsewhere.txt")), "");
}

}  // namespace
}  // namespace planomat::platform
