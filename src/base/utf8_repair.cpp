#include "base/utf8_repair.hpp"

#include "base/utf8.hpp"

namespace planomat {

std::string repairUtf8(std::string_view text) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string repaired;
  repaired.reserve(text.size());
  while (!text.empty()) {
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
