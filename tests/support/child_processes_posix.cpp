/*
 * Answers on POSIX that leftover children cannot be determined.
 */
#include "support/child_processes.hpp"

namespace planomat::testing {

std::optional<std::vector<std::uint32_t>> runningChildrenOf(std::uint32_t) { return std::nullopt; }

}  // namespace planomat::testing
