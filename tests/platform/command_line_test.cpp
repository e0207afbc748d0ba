/*
 * Checks how a program path and its arguments become one Windows command line. A table pins the
 * exact quoted form of single arguments; a round trip then joins awkward arguments and takes them
 * apart again with splitArguments. The program path is compared as text and cut off first, because
 * the splitter knows only the rules for what follows it.
 */
#include "platform/command_line.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace planomat::platform {
namespace {

// The C runtime's splitting of the arguments after the program name, written independently of
// the quoting so that a round trip checks the two against each other.
std::vector<std::string> splitArguments(std::string_view line) {
  std::vector<std::string> arguments;
  std::size_t i = 0;
  while (true) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i == line.size()) return arguments;
    std::string argument;
    bool quoted = false;
    while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
      // Backslashes are special only before a quote. An even run gives half as many and the quote
      // switches quoting; an odd run gives half, rounded down, and a literal quote. Three and a
      // quote thus yield one backslash and a quote.
      std::size_t backslashes = 0;
      while (i < line.size() && line[i] == '\\') ++backslashes, ++i;
      if (i < line.size() && line[i] == '"') {
        argument.append(backslashes / 2, '\\');
        if (backslashes % 2 == 1) {
          argument += '"';
        } else {
          quoted = !quoted;
        }
        ++i;
      } else {
        argument.append(backslashes, '\\');
        if (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t')))
          argument += line[i++];
      }
    }
    arguments.push_back(argument);
  }
}

struct QuoteCase {
  std::string argument;
  std::string quoted;
};

TEST(CommandLine, QuotesOnlyWhereTheParserNeedsIt) {
  // A trailing backslash is doubled only where quotes are added, since it would otherwise escape
  // the closing one.
  const QuoteCase cases[] = {
      {"-NoProfile", "-NoProfile"},
      {R"(C:\scripts\a.ps1)", R"(C:\scripts\a.ps1)"},
      {R"(C:\scripts\)", R"(C:\scripts\)"},
      {"", R"("")"},
      {"a b", R"("a b")"},
      {"a\tb", "\"a\tb\""},
      {"a\nb", "\"a\nb\""},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(C:\My Scripts\)", R"("C:\My Scripts\\")"},
      {R"(C:\My Scripts\\)", R"("C:\My Scripts\\\\")"},
      {R"(a\"b)", R"("a\\\"b")"},
      {R"(a\\b c)", R"("a\\b c")"},
      {"\"", R"("\"")"},
      {"Grüße.ps1", "Grüße.ps1"},
  };
  for (const auto& c : cases) EXPECT_EQ(quoteWindowsArgument(c.argument), c.quoted) << c.argument;
}

TEST(CommandLine, ArgumentsSurviveTheParser) {
  const std::vector<std::string> arguments = {
      "-NoProfile",
      "",
      "a b",
      "tab\there",
      R"(quote"inside)",
      R"(trailing\)",
      R"(C:\Program Files\)",
      R"(\\server\share\x y.ps1)",
      R"(\"\\")",
      "  ",
      "Grüße ä.ps1",
  };
  std::string line = windowsCommandLine(R"(C:\Program Files\PowerShell\7\pwsh.exe)", arguments);
  const std::string program = R"("C:\Program Files\PowerShell\7\pwsh.exe")";
  ASSERT_TRUE(line.starts_with(program + " ")) << line;
  EXPECT_EQ(splitArguments(std::string_view(line).substr(program.size())), arguments) << line;
}

TEST(CommandLine, ProgramWithoutArgumentsIsItsQuotedPath) {
  // The program path is quoted even without a space, unlike an argument.
  EXPECT_EQ(windowsCommandLine(R"(C:\x\pwsh.exe)", {}), R"("C:\x\pwsh.exe")");
}

}  // namespace
}  // namespace planomat::platform
