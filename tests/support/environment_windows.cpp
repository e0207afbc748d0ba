// Through the C runtime's wide environment, which both our getenv readers and child processes
// see, with UTF-8 converted at the boundary.

#include <windows.h>

#include <cstdlib>

#include "platform/windows_text.hpp"
#include "support/environment.hpp"

namespace planomat::testing {

void setEnvironment(const std::string& name, const std::string& value) {
  // The C runtime's copy for getenv, then the system's, which children inherit and which alone
  // keeps an empty value.
  ::_wputenv_s(platform::widen(name).c_str(), platform::widen(value).c_str());
  ::SetEnvironmentVariableW(platform::widen(name).c_str(), platform::widen(value).c_str());
}

void unsetEnvironment(const std::string& name) {
  ::_wputenv_s(platform::widen(name).c_str(), L"");
  ::SetEnvironmentVariableW(platform::widen(name).c_str(), nullptr);
}

std::optional<std::string> environment(const std::string& name) {
  const wchar_t* value = ::_wgetenv(platform::widen(name).c_str());
  return value ? std::optional<std::string>(platform::narrow(value)) : std::nullopt;
}

char pathListSeparator() { return ';'; }

}  // namespace planomat::testing
