#include "store/json_syntax_message.hpp"

#include <algorithm>
#include <cstdio>

namespace planomat {
namespace {

namespace json = boost::json;

// 'x' for a printable ASCII character, '\n' style for the white space that only a string can
// hold, "byte 0xEF" for anything else.
std::string describe(char c) {
  switch (c) {
    case '\n':
      return "character '\\n'";
    case '\r':
      return "character '\\r'";
    case '\t':
      return "character '\\t'";
    case '\'':
      return "character '\\''";
    case '\\':
      return "character '\\\\'";
    default:
      break;
  }
  auto byte = static_cast<unsigned char>(c);
  if (byte >= 0x20 && byte < 0x7F) return std::string("character '") + c + "'";
  char hex[8];
  std::snprintf(hex, sizeof hex, "0x%02X", byte);
  return std::string("byte ") + hex;
}

std::string position(std::string_view text, std::size_t offset) {
  std::string_view before = text.substr(0, offset);
  auto line = std::count(before.begin(), before.end(), '\n') + 1;
  auto lastBreak = before.rfind('\n');
  std::size_t column = lastBreak == std::string_view::npos ? offset + 1 : offset - lastBreak;
  return " (line " + std::to_string(line) + ", column " + std::to_string(column) + ")";
}

// The parser reports a misspelt literal at its first letter; point at the wrong character.
std::size_t literalMismatch(std::string_view text, std::size_t offset, std::string_view& literal) {
  for (std::string_view candidate : {"true", "false", "null"}) {
    std::string_view rest = text.substr(offset, candidate.size());
    auto [wrong, unused] = std::mismatch(rest.begin(), rest.end(), candidate.begin());
    auto matched = static_cast<std::size_t>(wrong - rest.begin());
    if (matched >= 2 && matched < candidate.size()) {
      literal = candidate;
      return offset + matched;
    }
  }
  return offset;
}

std::string unpairedSurrogate(std::string_view text, std::size_t offset) {
  return "invalid \\u escape: unpaired UTF-16 surrogate" + position(text, offset);
}

bool afterEscapeBackslash(std::string_view text, std::size_t offset) {
  std::size_t backslashes = 0;
  while (backslashes < offset && text[offset - 1 - backslashes] == '\\') ++backslashes;
  return backslashes % 2 == 1;
}

// A \uD800-\uDBFF escape that no low surrogate escape follows.
bool afterHighSurrogate(std::string_view text, std::size_t offset) {
  if (offset < 6 || !afterEscapeBackslash(text, offset - 5)) return false;
  std::string_view escape = text.substr(offset - 5, 3);
  return (escape[0] == 'u') && (escape[1] == 'd' || escape[1] == 'D') &&
         std::string_view("89abAB").find(escape[2]) != std::string_view::npos;
}

bool afterComma(std::string_view text, std::size_t offset) {
  auto last = text.substr(0, offset).find_last_not_of(" \t\r\n");
  return last != std::string_view::npos && text[last] == ',';
}

std::string hint(std::string_view text, std::size_t offset) {
  char c = text[offset];
  if (offset == 0 && text.starts_with("\xEF\xBB\xBF")) return ": a byte-order mark is not allowed";
  if (afterEscapeBackslash(text, offset)) return " in string escape code";
  if (c == '\n' || c == '\r' || c == '\t') return " in string literal";
  if (c == '/') return ": comments are not allowed";
  if (c == '\'') return ": strings take double quotes";
  if ((c == '}' || c == ']') && afterComma(text, offset)) return " after a trailing comma";
  return "";
}

std::string invalidCharacter(std::string_view text, std::size_t offset) {
  if (afterHighSurrogate(text, offset)) return unpairedSurrogate(text, offset);
  std::string_view literal;
  offset = literalMismatch(text, offset, literal);
  if (offset >= text.size()) return "unexpected EOF";
  std::string where = literal.empty() ? hint(text, offset) : " in literal " + std::string(literal);
  return "invalid " + describe(text[offset]) + where + position(text, offset);
}

}  // namespace

std::string jsonSyntaxMessage(std::string_view text, std::size_t offset, json::error_code error) {
  offset = std::min(offset, text.size());
  if (error == json::error::incomplete) return "unexpected EOF";
  if (error == json::error::illegal_leading_surrogate ||
      error == json::error::illegal_trailing_surrogate ||
      error == json::error::expected_utf16_escape) {
    return unpairedSurrogate(text, offset);
  }
  if (offset == text.size()) return "unexpected EOF";
  if (error == json::error::expected_hex_digit) {
    return "invalid " + describe(text[offset]) + " in \\u escape" + position(text, offset);
  }
  if (error == json::error::syntax) return invalidCharacter(text, offset);
  if (error == json::error::too_deep) return "exceeded max depth" + position(text, offset);
  return "invalid JSON: " + error.message() + position(text, offset);
}

}  // namespace planomat
