#pragma once

// The platform tests' fixture: a fresh directory per test, with files written at given modes.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/scratch_directory.hpp"

namespace planomat::platform {

class InScratchDirectory : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return scratch_.path(name); }

  void writeText(const std::string& name, const std::string& content,
                 std::filesystem::perms perms) const {
    scratch_.writeText(name, content);
    std::filesystem::permissions(path(name), perms);
  }

  static std::string readText(const std::string& file) {
    return planomat::testing::ScratchDirectory::readFile(file);
  }

  planomat::testing::ScratchDirectory scratch_{"platform-test"};
};

}  // namespace planomat::platform
