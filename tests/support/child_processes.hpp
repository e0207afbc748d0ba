#pragma once

// The processes still running that a given process started, after that one has ended: what a
// test of a hard kill checks for leftovers. One source per platform.

#include <cstdint>
#include <optional>
#include <vector>

namespace planomat::testing {

// Their process ids; none when this system cannot tell (POSIX hands the children of an ended
// process to init at once, so they no longer name it as their parent).
std::optional<std::vector<std::uint32_t>> runningChildrenOf(std::uint32_t parent);

}  // namespace planomat::testing
