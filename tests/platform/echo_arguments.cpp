// Test helper: writes each argument followed by a NUL byte, then what standard input held as
// "stdin:<bytes>", and exits with the number of arguments.

#include <iostream>
#include <iterator>
#include <string>

#include "platform/standard_streams.hpp"

int main(int argc, char** argv) {
  auto arguments = planomat::platform::programArguments(argc, argv);
  std::string echoed;
  for (const auto& argument : arguments) echoed += argument + '\0';
  std::string input(std::istreambuf_iterator<char>(std::cin), {});
  echoed += "stdin:" + input;
  planomat::platform::writeStandardOutput(echoed);
  return static_cast<int>(arguments.size());
}
