#pragma once

#include <string>
#include <string_view>

namespace planomat {

// The canonical form of a request path, escapes left as they are: a leading "/" added, "."
// and ".." resolved, runs of "/" collapsed, a trailing "/" kept.
std::string cleanPath(std::string_view path);

}  // namespace planomat
