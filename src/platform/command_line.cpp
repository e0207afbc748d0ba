// Quoting by the rules that the Microsoft C runtime applies when it splits a command line.

#include "platform/command_line.hpp"

namespace planomat::platform {
namespace {

bool needsQuotes(std::string_view argument) {
  return argument.empty() || argument.find_first_of(" \t\n\v\"") != std::string_view::npos;
}

}  // namespace

std::string quoteWindowsArgument(std::string_view argument) {
  if (!needsQuotes(argument)) return std::string(argument);
  std::string quoted = "\"";
  std::size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes count as escapes only before a quotation mark.
    std::size_t count = c == '"' ? 2 * backslashes + 1 : backslashes;
    quoted.append(count, '\\');
    quoted += c;
    backslashes = 0;
  }
  // The closing quotation mark must not be escaped by backslashes that end the argument.
  quoted.append(2 * backslashes, '\\');
  quoted += '"';
  return quoted;
}

std::string windowsCommandLine(std::string_view program,
                               const std::vector<std::string>& arguments) {
  std::string line = "\"" + std::string(program) + "\"";
  for (const auto& argument : arguments) {
    line += ' ';
    line += quoteWindowsArgument(argument);
  }
  return line;
}

}  // namespace planomat::platform
