#pragma once

// Path rules of both platforms as pure functions, so each is tested on every platform.

#include <string>
#include <string_view>

namespace planomat::platform {

// A leading "/".
bool isPosixAbsolute(std::string_view path);
// Joins and cleans lexically: doubled "/" collapse, "." drops out, ".." removes the element
// before it.
std::string joinPosixPath(std::string_view directory, std::string_view path);
// Where the last element begins: after the last "/".
std::size_t posixFileNameStart(std::string_view path);

// A drive letter, a colon and a separator, or two separators at the start.
bool isWindowsAbsolute(std::string_view path);
// Joins and cleans by Windows rules: "/" becomes "\", doubled separators collapse, "." drops
// out, ".." removes the element before it.
std::string joinWindowsPath(std::string_view directory, std::string_view path);
// Where the last element begins: after the last "\" or "/", or after a bare drive ("D:").
std::size_t windowsFileNameStart(std::string_view path);

}  // namespace planomat::platform
