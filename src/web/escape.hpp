#pragma once

#include <string>
#include <string_view>

namespace planomat {

// Appends `text` escaped for element text and quoted attribute values: " & ' + < > become
// character references and NUL becomes U+FFFD; every other byte passes unchanged.
void appendMarkupEscaped(std::string_view text, std::string& out);

// Appends `text` escaped for a quoted JavaScript string literal: control characters, quotes,
// & + < > ` / \ and U+2028/U+2029 become escape sequences; every other byte passes unchanged.
void appendScriptEscaped(std::string_view text, std::string& out);

std::string markupEscaped(std::string_view text);
std::string scriptEscaped(std::string_view text);

}  // namespace planomat
