#pragma once

#include <string>
#include <string_view>

namespace planomat {

// Appends `text` as a JSON string in the one form the system writes: quotes and backslashes
// escaped, \b \f \n \r \t, other controls as \u00xx, <, > and & as \u003c, \u003e, \u0026,
// U+2028/U+2029 escaped, one \ufffd for every byte outside valid UTF-8, all else verbatim.
void appendJsonString(std::string& out, std::string_view text);

// The same without the quotation marks, for a string written in pieces. Pieces give the same
// bytes as the whole when each is cut before a byte that does not continue a UTF-8 sequence.
void appendJsonStringContent(std::string& out, std::string_view text);

inline std::string jsonString(std::string_view text) {
  std::string out;
  appendJsonString(out, text);
  return out;
}

}  // namespace planomat
