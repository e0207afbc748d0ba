#pragma once

// The program's two helper commands: "hash-password" and "new-token NAME ROLE".

#include <optional>
#include <string>
#include <vector>

namespace planomat::access {

// Runs the command the arguments name and gives its exit status; none for no arguments, where
// the program starts as the service.
std::optional<int> runCommand(const std::vector<std::string>& arguments);

}  // namespace planomat::access
