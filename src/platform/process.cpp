#include "platform/process.hpp"

namespace planomat::platform {

Result<OutputChunk> ChildProcess::readOutput(std::span<char> buffer,
                                             std::chrono::milliseconds wait) {
  auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto events = waitForEvents(buffer, nullptr, until);
    if (!events) return std::unexpected(events.error());
    if (events->output > 0 || events->outputEnded) {
      return OutputChunk{.size = events->output, .ended = events->output == 0};
    }
    // Only the exit came: the next wait is for the output alone.
    if (std::chrono::steady_clock::now() >= until) return OutputChunk{};
  }
}

}  // namespace planomat::platform
