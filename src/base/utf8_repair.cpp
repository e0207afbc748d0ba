#include "base/utf8_repair.hpp"

#include "base/utf8.hpp"

namespace planomat {

std::string repairUtf8(std::string_view text) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string repaired;
  repaired.reserve(text.size());
  while (!text.empty()) {
    // Runs of ASCII, which most script output is, are taken whole.
    std::size_t ascii = 0;
    while (ascii < text.size() && static_cast<unsigned char>(text[ascii]) < 0x80) ++ascii;
    repaired.append(text.substr(0, ascii));
    text.remove_prefix(ascii);
    if (text.empty()) break;
    std::size_t length = utf8::decode(text).length;
    if (length == 0) {
      repaired += kReplacement;
      length = 1;
    } else {
      repaired += text.substr(0, length);
    }
    text.remove_prefix(length);
  }
  return repaired;
}

}  // namespace planomat
