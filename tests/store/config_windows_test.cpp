// The configuration file against Windows rules: a saved tasks.json is private, as with mode
// 0600 on POSIX, whatever rules the file it replaced had.

#include <gtest/gtest.h>

#include <string>

#include "store/config.hpp"
#include "store/config_writer.hpp"
#include "support/access_rules_windows.hpp"
#include "support/scratch_directory.hpp"

namespace planomat {
namespace {

// Where the file system keeps no access control lists (Wine), only the Unix mode it derives one
// from is seen; privacyFault then checks that no other users are let in.
TEST(WindowsConfigSave, SavedFileIsReadableByItsOwnerTheSystemAndTheAdministratorsOnly) {
  testing::ScratchDirectory scratch("config-windows");
  // Written by another program, with the folder's rules.
  scratch.writeText("tasks.json", "old");
  ASSERT_NE(testing::privacyFault(scratch.path("tasks.json")), "");
  Config config;
  config.Listen = "127.0.0.1:8080";
  config.Username = "u";
  config.Password = "p";
  config.CSRFSecret = "secret";
  ConfigFile file(scratch.path("tasks.json"));
  ASSERT_TRUE(file.saveConfigAtomic(config));
  EXPECT_EQ(testing::privacyFault(scratch.path("tasks.json")), "");
  EXPECT_EQ(scratch.readText("tasks.json"), writeConfig(config));
}

}  // namespace
}  // namespace planomat
