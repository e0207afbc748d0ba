/*
 * Parses header values strictly: one malformed piece makes the whole result null. The type is cut
 * off at the first ";" and checked as one token or two, then a loop hands the rest to
 * takeParameter, which eats at most one parameter per call from the front of a shared view.
 * Whatever a call leaves behind must begin with the next ";", so stray characters after a value
 * fail the parse on the following round.
 */
#include "http/media_type.hpp"

#include <algorithm>

#include "base/ascii.hpp"

namespace planomat {
namespace {

constexpr std::string_view kSpecials = "()<>@,;:\\\"/[]?=";

bool isTokenChar(char c) {
  auto byte = static_cast<unsigned char>(c);
  return byte > 0x20 && byte < 0x7f && kSpecials.find(c) == std::string_view::npos;
}

bool isToken(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, isTokenChar);
}

// "type" or "type/subtype", each a token.
bool isTypeName(std::string_view name) {
  std::size_t slash = name.find('/');
  if (slash == std::string_view::npos) return isToken(name);
  // A second "/" ends up in the subtype and fails there, because "/" is no token character.
  return isToken(name.substr(0, slash)) && isToken(name.substr(slash + 1));
}

// Reads a token or a quoted string from the front of `text`; null if there is neither.
std::optional<std::string> takeValue(std::string_view& text) {
  if (text.empty() || text.front() != '"') {
    std::size_t end = 0;
    while (end < text.size() && isTokenChar(text[end])) ++end;
    if (end == 0) return std::nullopt;
    std::string value(text.substr(0, end));
    text.remove_prefix(end);
    return value;
  }
  std::string value;
  for (std::size_t i = 1; i < text.size(); ++i) {
    if (text[i] == '"') {
      text.remove_prefix(i + 1);
      return value;
    }
    // The character after a backslash is taken as it stands, so an escaped quotation mark does not
    // end the string.
    if (text[i] == '\\' && i + 1 < text.size()) ++i;
    value.push_back(text[i]);
  }
  return std::nullopt;  // unterminated quote
}

// Reads "; name=value" from the front of `text`.
bool takeParameter(std::string_view& text, MediaType& mediaType) {
  text = ascii::trimBlanks(text);
  if (text.empty() || text.front() != ';') return false;
  text = ascii::trimBlanks(text.substr(1));
  if (text.empty()) return true;  // a trailing ";"
  std::size_t nameEnd = 0;
  while (nameEnd < text.size() && isTokenChar(text[nameEnd])) ++nameEnd;
  std::string name = ascii::toLower(text.substr(0, nameEnd));
  text.remove_prefix(nameEnd);
  text = ascii::trimBlanks(text);
  // An empty name also covers "a=1;;b=2", where the second ";" stands in the place of a name.
  if (name.empty() || text.empty() || text.front() != '=') return false;
  text = ascii::trimBlanks(text.substr(1));
  std::optional<std::string> value = takeValue(text);
  if (!value || mediaType.parameter(name)) return false;
  mediaType.parameters.emplace_back(std::move(name), std::move(*value));
  return true;
}

}  // namespace

// Compares exactly, so `name` must be in lower case like the stored names. The result points into
// `parameters` and is valid only while that entry is.
std::optional<std::string_view> MediaType::parameter(std::string_view name) const {
  for (const auto& [key, value] : parameters) {
    if (key == name) return value;
  }
  return std::nullopt;
}

std::string mediaTypeName(std::string_view value) {
  return ascii::toLower(ascii::trimBlanks(value.substr(0, value.find(';'))));
}

std::optional<MediaType> parseMediaType(std::string_view value) {
  MediaType mediaType{mediaTypeName(value), {}};
  if (!isTypeName(mediaType.type)) return std::nullopt;
  // Without a ";" find gives npos, which substr would answer with an exception; the minimum turns
  // it into an empty rest.
  std::string_view rest = value.substr(std::min(value.find(';'), value.size()));
  while (!ascii::trimBlanks(rest).empty()) {
    if (!takeParameter(rest, mediaType)) return std::nullopt;
  }
  return mediaType;
}

}  // namespace planomat
