// The file calls' promises that hold on every platform; the POSIX-only rules (modes, the
// system's reason texts, PATH search, TZ, signals) are in platform_posix_test.cpp.

#include "platform/platform.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/in_scratch_directory.hpp"
#include "support/scratch_directory.hpp"

namespace planomat::platform {
namespace {

namespace fs = std::filesystem;

using Files = InScratchDirectory;

TEST_F(Files, ReadFileGivesTheWholeContent) {
  std::string content(100000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  writeText("big", content, fs::perms::owner_all);
  auto read = realFileSystem().readFile(path("big"));
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(*read, content);
}

TEST_F(Files, FileExistsAcceptsFilesAndDirectories) {
  writeText("a.ps1", "", fs::perms::owner_all);
  EXPECT_TRUE(fileExists(path("a.ps1")).has_value());
  EXPECT_TRUE(fileExists(scratch_.path()).has_value());
}

}  // namespace
}  // namespace planomat::platform
