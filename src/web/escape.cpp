/*
 * Replaces single bytes by the escape sequences of HTML text or of JavaScript string literals.
 * Each append function walks its input once, asks a table for the byte's replacement and copies
 * the byte itself when the table has none. The script walk falls back on two further checks, for
 * the remaining control characters and for the three-byte line separators. The functions that
 * return a string are wrappers around the appending ones.
 */
#include "web/escape.hpp"

#include "base/hex.hpp"

namespace planomat {
namespace {

std::string_view markupReplacement(char c) {
  switch (c) {
    case '\0':
      return "\xEF\xBF\xBD";
    case '"':
      return "&#34;";
    case '&':
      return "&amp;";
    case '\'':
      return "&#39;";
    case '+':
      return "&#43;";
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    default:
      return {};
  }
}

std::string_view scriptReplacement(char c) {
  switch (c) {
    case '\t':
      return "\\t";
    case '\n':
      return "\\n";
    case '\f':
      return "\\f";
    case '\r':
      return "\\r";
    case '"':
      return "\\u0022";
    case '&':
      return "\\u0026";
    case '\'':
      return "\\u0027";
    case '+':
      return "\\u002b";
    case '<':
      return "\\u003c";
    case '>':
      return "\\u003e";
    case '`':
      return "\\u0060";
    case '/':
      return "\\/";
    case '\\':
      return "\\\\";
    default:
      return {};
  }
}

void appendControlEscape(unsigned char c, std::string& out) {
  out += "\\u00";
  appendHexDigits(out, c, 2);
}

// U+2028 and U+2029 end a line in older JavaScript, so they may not stand in a literal.
bool isLineOrParagraphSeparator(std::string_view text, std::size_t i) {
  return text.substr(i, 2) == "\xE2\x80" && i + 2 < text.size() &&
         (text[i + 2] == '\xA8' || text[i + 2] == '\xA9');
}

}  // namespace

void appendMarkupEscaped(std::string_view text, std::string& out) {
  for (char c : text) {
    std::string_view replacement = markupReplacement(c);
    if (replacement.empty()) {
      out += c;
    } else {
      out += replacement;
    }
  }
}

void appendScriptEscaped(std::string_view text, std::string& out) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    std::string_view replacement = scriptReplacement(c);
    if (!replacement.empty()) {
      out += replacement;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      // The cast in the test keeps UTF-8 bytes from 0x80 up, negative where char is signed, out of
      // this branch.
      appendControlEscape(static_cast<unsigned char>(c), out);
    } else if (isLineOrParagraphSeparator(text, i)) {
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      // Together with the loop's own ++i this consumes all three bytes.
      i += 2;
    } else {
      out += c;
    }
  }
}

std::string markupEscaped(std::string_view text) {
  std::string out;
  // A lower bound: no replacement is shorter than the byte it stands for.
  out.reserve(text.size());
  appendMarkupEscaped(text, out);
  return out;
}

std::string scriptEscaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendScriptEscaped(text, out);
  return out;
}

}  // namespace planomat
