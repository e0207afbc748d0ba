#pragma once

// The Windows command line, built from an argument list. A pure function so that the quoting
// rules are tested on every platform, not only where CreateProcess exists.

#include <string>
#include <string_view>
#include <vector>

namespace planomat::platform {

// One argument as the C runtime's and CommandLineToArgvW's parsers read it back unchanged:
// quoted when it is empty or holds a blank, tab, line feed, vertical tab or quotation mark,
// with the backslashes before a quotation mark, and at the end, doubled.
std::string quoteWindowsArgument(std::string_view argument);

// The program in quotation marks (its name is read without escapes), then each argument quoted
// as above, separated by single blanks.
std::string windowsCommandLine(std::string_view program, const std::vector<std::string>& arguments);

}  // namespace planomat::platform
