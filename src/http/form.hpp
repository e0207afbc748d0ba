#pragma once

#include <string>
#include <string_view>

#include "http/http.hpp"
#include "http/url_text.hpp"

namespace planomat {

// The request's parameters in the order they are collected: URL-encoded body fields (POST,
// at most 10 MiB), then the query string, then multipart text fields. Reads the body, which a
// request yields only once: the web front keeps the result for the rest of the request.
FormFields collectFormFields(http::Request& request);

// The first value of `key` in the query string alone.
std::string queryValue(const http::Request& request, std::string_view key);

}  // namespace planomat
