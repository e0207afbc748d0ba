// pwsh stand-in: accepts only the command line the service uses.

#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "interpreter.hpp"
#include "platform/platform.hpp"
#include "platform/standard_streams.hpp"

namespace {

// Covers both a rejected command line and a script that can't be read. A script that runs `exit
// 64` ends with the same code.
constexpr int kUsageError = 64;

// The service's options, the script, then the script's own arguments.
bool isServiceCommandLine(const std::vector<std::string>& arguments) {
  constexpr std::string_view expected[] = {"-NoProfile", "-ExecutionPolicy", "Bypass", "-File"};
  if (arguments.size() < 5) return false;
  for (int i = 0; i < 4; ++i) {
    if (arguments[i] != expected[i]) return false;
  }
  return true;
}

// The folder of the program as it was started: the service starts it by its full path.
std::string homeOf(std::string_view program) {
  auto separator = program.find_last_of("/\\");
  return std::string(program.substr(0, separator == std::string_view::npos ? 0 : separator));
}

}  // namespace

int main(int argc, char** argv) {
  auto arguments = planomat::platform::programArguments(argc, argv);
  if (!isServiceCommandLine(arguments)) {
    std::cerr << "usage: pwsh -NoProfile -ExecutionPolicy Bypass -File <script> [argument...]\n";
    return kUsageError;
  }
  const std::string& scriptPath = arguments[4];
  auto source = planomat::platform::realFileSystem().readFile(scriptPath);
  if (!source) {
    std::cerr << "The argument '" << scriptPath
              << "' is not recognized as the name of a script file.\n";
    return kUsageError;
  }
  standin::Invocation invocation{{arguments.begin() + 5, arguments.end()}, homeOf(argv[0])};
  return standin::runScript(*source, scriptPath, invocation);
}
