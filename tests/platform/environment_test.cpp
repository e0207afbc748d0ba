/*
 * Checks how variables are merged into an inherited environment and which ones are refused.
 * Inherited entries are name=value texts and added ones are pairs; namesakes are dropped, the rest
 * keeps its order and the additions follow. Letter case is a parameter, so both rules are tested
 * on any platform.
 */
#include "platform/environment.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace planomat::platform {
namespace {

using Entries = std::vector<std::string>;

TEST(Environment, AddedVariablesReplaceTheirNamesakesAndComeLast) {
  // The third entry begins with an equals sign, so adding a variable named `C:` must not remove
  // it.
  const Entries inherited = {"PATH=/bin", "Home=/h", "=C:=C:\\x", "A=1=2"};
  struct {
    std::string name;
    EnvironmentVariables added;
    bool ignoreCase;
    Entries expected;
  } const cases[] = {
      {"nothing added", {}, false, inherited},
      {"a new name",
       {{"NEW", "v"}},
       false,
       {"PATH=/bin", "Home=/h", "=C:=C:\\x", "A=1=2", "NEW=v"}},
      {"a namesake", {{"PATH", "/x"}}, false, {"Home=/h", "=C:=C:\\x", "A=1=2", "PATH=/x"}},
      {"the name runs to the first equals sign",
       {{"A", ""}},
       false,
       {"PATH=/bin", "Home=/h", "=C:=C:\\x", "A="}},
      {"letter case counts on POSIX",
       {{"HOME", "/n"}},
       false,
       {"PATH=/bin", "Home=/h", "=C:=C:\\x", "A=1=2", "HOME=/n"}},
      {"letter case does not count on Windows",
       {{"HOME", "/n"}},
       true,
       {"PATH=/bin", "=C:=C:\\x", "A=1=2", "HOME=/n"}},
      {"drive entries stay",
       {{"C:", "y"}},
       true,
       {"PATH=/bin", "Home=/h", "=C:=C:\\x", "A=1=2", "C:=y"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mergedEnvironment(inherited, c.added, c.ignoreCase), c.expected) << c.name;
  }
}

TEST(Environment, NamesAndValuesThatNoEnvironmentHolds) {
  using namespace std::string_literals;
  // The expected value is the unfit variable's name. An empty text therefore reports an empty
  // name, while nullopt means that all fit.
  struct {
    EnvironmentVariables added;
    std::optional<std::string> invalid;
  } const cases[] = {
      {{}, std::nullopt},
      {{{"OK", ""}, {"ALSO_OK", "a=b"}}, std::nullopt},
      {{{"OK", "1"}, {"", "x"}}, ""},
      {{{"A=B", "x"}}, "A=B"},
      {{{"A\0B"s, "x"}}, "A\0B"s},
      {{{"A", "x\0y"s}}, "A"},
  };
  for (const auto& c : cases) EXPECT_EQ(invalidEnvironmentVariable(c.added), c.invalid);
}

}  // namespace
}  // namespace planomat::platform
