#pragma once

#include <boost/json/error.hpp>
#include <cstddef>
#include <string>
#include <string_view>

namespace planomat {

// A clear English message for the JSON parser's error at byte `offset` of `text`, naming the
// offending character and its line and column: "invalid character 'S' in string escape code
// (line 3, column 20)". A text that ends inside the value gives "unexpected EOF".
std::string jsonSyntaxMessage(std::string_view text, std::size_t offset,
                              boost::json::error_code error);

}  // namespace planomat
