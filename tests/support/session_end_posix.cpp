#include "support/session_end.hpp"

namespace planomat::testing {

std::string endSessionOf(std::uint32_t) {
  return "a log-off reaches a program's windows only on Windows";
}

}  // namespace planomat::testing
