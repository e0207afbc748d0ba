#pragma once

#include <cctype>
#include <string>
#include <string_view>

namespace planomat::testing {

// `text` as part of a parameterised test's name, which GoogleTest allows only letters, digits
// and underscores in.
inline std::string testNameOf(std::string_view text) {
  std::string name;
  for (char c : text) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
}

}  // namespace planomat::testing
