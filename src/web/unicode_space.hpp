#pragma once

#include <string_view>

namespace planomat {

// `text` without the Unicode white space at either end: blank, tab, line feed, vertical tab,
// form feed, carriage return, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F,
// U+205F and U+3000. Bytes that are not valid UTF-8 are never trimmed.
std::string_view trimUnicodeSpace(std::string_view text);

}  // namespace planomat
