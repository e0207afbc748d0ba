#pragma once

// The request target's parts and the percent-escape rules of paths and URL-encoded forms.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace planomat {

// Parameters in the order they were collected.
using FormFields = std::vector<std::pair<std::string, std::string>>;

// A request target as sent, escapes intact; the query without its "?", empty when none.
struct RequestTarget {
  std::string_view path;
  std::string_view query;
};

// Splits origin form ("/p?q") and absolute form ("http://host/p?q") alike.
RequestTarget splitTarget(std::string_view target);

// %XX stands for a byte; with `plusIsBlank` a "+" stands for a blank. Null on a bad escape.
std::optional<std::string> percentDecode(std::string_view text, bool plusIsBlank = false);

// Appends the pairs of "a=1&b=2": a pair without "=" has an empty value; an empty pair, one
// containing ";" and one with a bad escape are skipped.
void appendUrlEncoded(std::string_view text, FormFields& fields);

// The first value of `key` among `fields`, or null.
std::optional<std::string_view> firstValue(const FormFields& fields, std::string_view key);

}  // namespace planomat
