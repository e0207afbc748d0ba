#pragma once

#include <string>
#include <string_view>

#include "http/http.hpp"

namespace planomat {

// The first value collected under exactly `key`, or empty. On first use the parameters are
// collected once: URL-encoded body fields (POST, at most 10 MiB), then the query string, then
// multipart text fields.
std::string formValue(http::Request& request, std::string_view key);

// The first value of `key` in the query string alone.
std::string queryValue(const http::Request& request, std::string_view key);

}  // namespace planomat
