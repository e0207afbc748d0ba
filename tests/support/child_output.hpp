#pragma once

#include <chrono>
#include <string>

#include "platform/platform.hpp"

namespace planomat::testing {

// Everything the child writes until its output ends (or a read fails).
inline std::string readAll(platform::ChildProcess& process) {
  using namespace std::chrono_literals;
  std::string output;
  char buffer[4096];
  for (;;) {
    auto chunk = process.readOutput(buffer, 1s);
    if (!chunk || chunk->ended) return output;
    output.append(buffer, chunk->size);
  }
}

}  // namespace planomat::testing
