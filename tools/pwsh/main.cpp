// pwsh stand-in: accepts only the command line the service uses.

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

#include "interpreter.hpp"

namespace {

constexpr int kUsageError = 64;

bool isServiceCommandLine(int argc, char** argv) {
  constexpr std::string_view expected[] = {"-NoProfile", "-ExecutionPolicy", "Bypass", "-File"};
  if (argc != 6) return false;
  for (int i = 0; i < 4; ++i) {
    if (argv[i + 1] != expected[i]) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (!isServiceCommandLine(argc, argv)) {
    std::cerr << "usage: pwsh -NoProfile -ExecutionPolicy Bypass -File <script>\n";
    return kUsageError;
  }
  std::string scriptPath = argv[5];
  std::ifstream file(scriptPath, std::ios::binary);
  std::ostringstream source;
  if (!file || !(source << file.rdbuf())) {
    std::cerr << "The argument '" << scriptPath
              << "' is not recognized as the name of a script file.\n";
    return kUsageError;
  }
  return standin::runScript(source.str(), scriptPath);
}
