#pragma once

// A stand-in for the PowerShell interpreter that understands just enough PowerShell for the
// test and example scripts; real pwsh runs those scripts the same way.

#include <string>
#include <string_view>
#include <vector>

namespace standin {

// What the script sees of its invocation: its own arguments ($args) and the interpreter's
// folder ($PSHOME).
struct Invocation {
  std::vector<std::string> arguments;
  std::string home;
};

// Runs the script's statements line by line and gives the process exit code: the argument of
// `exit`, 0 at the end of the script, 1 after an unsupported statement.
int runScript(std::string_view source, std::string_view scriptPath,
              const Invocation& invocation = {});

}  // namespace standin
