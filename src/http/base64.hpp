#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace planomat {

// Standard Base64 (RFC 4648, section 4) with its "=" padding; null for anything else.
std::optional<std::string> decodeBase64(std::string_view text);

}  // namespace planomat
