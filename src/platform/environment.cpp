/*
 * Checks the variables to be added to a child's environment and merges them with the inherited
 * entries. The merge does no checking itself, so invalid names or values have to be ruled out
 * beforehand.
 */
#include "platform/environment.hpp"

#include <algorithm>

#include "base/ascii.hpp"

namespace planomat::platform {
namespace {

bool holdsZero(std::string_view text) { return text.find('\0') != std::string_view::npos; }

std::string_view nameOf(std::string_view entry) {
  // The name runs up to the first "=" after the first character.
  auto equals = entry.find('=', 1);
  // Without an "=" the whole entry counts as the name.
  return entry.substr(0, equals);
}

}  // namespace

std::optional<std::string> invalidEnvironmentVariable(const EnvironmentVariables& added) {
  for (const auto& variable : added) {
    if (variable.name.empty() || variable.name.find('=') != std::string::npos ||
        holdsZero(variable.name) || holdsZero(variable.value)) {
      // The name returned may itself be empty, so callers must test for null and not for an empty
      // text.
      return variable.name;
    }
  }
  return std::nullopt;
}

std::vector<std::string> mergedEnvironment(const std::vector<std::string>& inherited,
                                           const EnvironmentVariables& added, bool ignoreCase) {
  auto replaced = [&](std::string_view entry) {
    if (entry.empty() || entry.front() == '=') return false;
    std::string_view name = nameOf(entry);
    return std::ranges::any_of(added, [&](const EnvironmentVariable& variable) {
      return ignoreCase ? ascii::equalsIgnoringCase(name, variable.name) : name == variable.name;
    });
  };
  std::vector<std::string> merged;
  merged.reserve(inherited.size() + added.size());
  for (const auto& entry : inherited) {
    // Every matching entry is left out, not just the first. Ignoring case, an inherited "Path=a"
    // gives way to an added PATH with the value "b", leaving only "PATH=b".
    if (!replaced(entry)) merged.push_back(entry);
  }
  for (const auto& variable : added) merged.push_back(variable.name + "=" + variable.value);
  return merged;
}

}  // namespace planomat::platform
