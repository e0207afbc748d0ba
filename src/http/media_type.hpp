#pragma once

// Header values of the form "type/subtype; name=value; ..." (Content-Type, Content-Disposition).

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace planomat {

struct MediaType {
  std::string type;  // lower case, e.g. "multipart/form-data" or "form-data"
  std::vector<std::pair<std::string, std::string>> parameters;  // names in lower case

  std::optional<std::string_view> parameter(std::string_view name) const;
};

// The part before the first ";", trimmed and in lower case; parameters are not examined.
std::string mediaTypeName(std::string_view value);

// Null when the type or any parameter is malformed or a parameter name repeats.
std::optional<MediaType> parseMediaType(std::string_view value);

}  // namespace planomat
