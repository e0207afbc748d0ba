#pragma once

// ASCII-only letter case, as protocol names and markup need it: no locale, no Unicode.

#include <algorithm>
#include <string>
#include <string_view>

namespace planomat::ascii {

constexpr char toLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

inline std::string toLower(std::string_view text) {
  std::string lower(text);
  std::ranges::transform(lower, lower.begin(), [](char c) { return toLower(c); });
  return lower;
}

// "No such file" -> "no such file": system messages fit into our lower-case error texts.
inline std::string lowerFirst(std::string text) {
  if (!text.empty()) text[0] = toLower(text[0]);
  return text;
}

// Blank and tab, the white space inside header fields.
constexpr bool isBlank(char c) { return c == ' ' || c == '\t'; }

constexpr std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

constexpr bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return toLower(x) == toLower(y); });
}

constexpr bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equalsIgnoringCase(text.substr(0, prefix.size()), prefix);
}

}  // namespace planomat::ascii
