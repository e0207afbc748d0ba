/*
 * Sets, removes and reads variables through the C library; one set to empty text reads back as an
 * empty string, a removed one as none.
 */
#include <cstdlib>

#include "support/environment.hpp"

namespace planomat::testing {

void setEnvironment(const std::string& name, const std::string& value) {
  ::setenv(name.c_str(), value.c_str(), 1);
}

void unsetEnvironment(const std::string& name) { ::unsetenv(name.c_str()); }

std::optional<std::string> environment(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  return value ? std::optional<std::string>(value) : std::nullopt;
}

char pathListSeparator() { return ':'; }

}  // namespace planomat::testing
