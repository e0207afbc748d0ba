#pragma once

// The process's environment variables, set and read the same way on every platform; one source
// per platform (environment_posix.cpp, environment_windows.cpp).

#include <optional>
#include <string>

namespace planomat::testing {

void setEnvironment(const std::string& name, const std::string& value);
// The variable is gone afterwards, not left empty.
void unsetEnvironment(const std::string& name);
std::optional<std::string> environment(const std::string& name);

// What separates the entries of PATH: ':' on POSIX, ';' on Windows.
char pathListSeparator();

}  // namespace planomat::testing
