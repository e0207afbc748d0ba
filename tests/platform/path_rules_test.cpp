/*
 * Checks the path functions for POSIX and Windows as pure text work: no test touches a file, so
 * both rule sets can run on either system. Tables pair an input with its expected answer. The join
 * tests expect one cleaned path, with dots resolved and separators unified. The file name test
 * expects an offset into the unchanged text.
 */
#include "platform/path_rules.hpp"

#include <gtest/gtest.h>

#include <string>

namespace planomat::platform {
namespace {

struct AbsoluteCase {
  std::string path;
  bool absolute;
};

struct JoinCase {
  std::string directory;
  std::string path;
  std::string joined;
};

TEST(PathRules, PosixAbsoluteMeansLeadingSlash) {
  const AbsoluteCase cases[] = {
      {"/", true}, {"/a/b", true}, {"//a", true}, {"a/b", false}, {"./a", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isPosixAbsolute(c.path), c.absolute) << c.path;
}

TEST(PathRules, PosixJoinCleansLexically) {
  // Surplus ".." steps vanish at the root, since nothing lies above it, but stay in a relative
  // path: in "scripts" + "../../x" the first step removes "scripts" and the second remains. A path
  // that cancels out entirely becomes ".", while two empty inputs stay empty.
  const JoinCase cases[] = {
      {"/srv/scripts", "jobs/a.ps1", "/srv/scripts/jobs/a.ps1"},
      {"/srv/scripts/", "./jobs//a.ps1", "/srv/scripts/jobs/a.ps1"},
      {"/srv/scripts", "../other/b.ps1", "/srv/other/b.ps1"},
      {"/srv", "../../../x", "/x"},
      {"scripts", "../../x", "../x"},
      {"scripts", "a/..", "scripts"},
      {"a", "..", "."},
      {"", "a//b/", "a/b"},
      {"/srv", "", "/srv"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(joinPosixPath(c.directory, c.path), c.joined) << c.directory << " + " << c.path;
  }
}

TEST(PathRules, WindowsAbsoluteNeedsDriveAndSeparatorOrTwoSeparators) {
  // "C:x" is not absolute, because Windows resolves it against the current directory of drive C.
  // The two leading separators may be of different kinds, and a digit is no drive letter.
  const AbsoluteCase cases[] = {
      {R"(C:\x)", true},
      {"c:/x", true},
      {R"(D:\)", true},
      {R"(\\server\share)", true},
      {"//server/share", true},
      {R"(\/x)", true},
      {"C:", false},
      {"C:x", false},
      {R"(\x)", false},
      {"/x", false},
      {R"(jobs\a.ps1)", false},
      {R"(1:\x)", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isWindowsAbsolute(c.path), c.absolute) << c.path;
}

TEST(PathRules, WindowsJoinNormalisesSeparatorsAndDots) {
  // The server and share count as the root: from \\server\share\scripts the first ".." removes
  // "scripts" and the second has nothing left to remove. "D:" is joined without a separator,
  // because D:\a.ps1 would name a file in the drive's root instead of its current directory.
  const JoinCase cases[] = {
      {R"(D:\scripts)", R"(jobs\a.ps1)", R"(D:\scripts\jobs\a.ps1)"},
      {"D:/scripts/", "jobs/a.ps1", R"(D:\scripts\jobs\a.ps1)"},
      {R"(D:\scripts\\)", R"(.\jobs\\a.ps1)", R"(D:\scripts\jobs\a.ps1)"},
      {R"(D:\scripts)", R"(jobs\..\b.ps1)", R"(D:\scripts\b.ps1)"},
      {R"(D:\scripts)", R"(..\..\..\b.ps1)", R"(D:\b.ps1)"},
      {"scripts", R"(..\..\b.ps1)", R"(..\b.ps1)"},
      {R"(\\server\share\scripts)", R"(..\..\a.ps1)", R"(\\server\share\a.ps1)"},
      {"//server/share", "a.ps1", R"(\\server\share\a.ps1)"},
      {"D:", "a.ps1", "D:a.ps1"},
      // Relative by the Windows rules, so joined: one leading separator, a drive without one.
      {R"(D:\scripts)", R"(\jobs\a.ps1)", R"(D:\scripts\jobs\a.ps1)"},
      {R"(D:\scripts)", "C:a.ps1", R"(D:\scripts\C:a.ps1)"},
      {"a", "..", "."},
      {"", "a/b", R"(a\b)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(joinWindowsPath(c.directory, c.path), c.joined) << c.directory << " + " << c.path;
  }
}

TEST(PathRules, FileNameStartsAfterTheLastSeparator) {
  struct Case {
    std::string path;
    std::size_t posix;
    std::size_t windows;
  };
  // In C:\Planomat\tasks.json the last backslash is at index 11, so the Windows name starts at 12.
  // For POSIX, backslash and colon are ordinary characters, so the whole text is the name.
  const Case cases[] = {
      {"tasks.json", 0, 0},
      {"conf/tasks.json", 5, 5},
      {"/srv/a/tasks.json", 7, 7},
      {"C:\\Planomat\\tasks.json", 0, 12},
      {"C:tasks.json", 0, 2},
      {"dir\\a/b", 6, 6},
      {"", 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(posixFileNameStart(c.path), c.posix) << c.path;
    EXPECT_EQ(windowsFileNameStart(c.path), c.windows) << c.path;
  }
}

}  // namespace
}  // namespace planomat::platform
