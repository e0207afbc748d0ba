#pragma once

#include <string>
#include <string_view>

namespace planomat {

// The text with every byte that is not part of a valid UTF-8 sequence replaced by U+FFFD, one
// replacement per byte; overlong forms, encoded surrogates and values above U+10FFFF count as
// invalid.
std::string repairUtf8(std::string_view text);

}  // namespace planomat
