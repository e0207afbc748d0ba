#include "core/output_encoding.hpp"

#include <utility>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "platform/platform.hpp"

namespace planomat {

std::optional<TextEncoding> parseTextEncoding(std::string_view text) {
  if (text.empty()) return defaultTextEncoding();
  if (ascii::equalsIgnoringCase(text, "utf-8")) return TextEncoding::utf8;
  if (ascii::equalsIgnoringCase(text, "oem")) return TextEncoding::oem;
  if (ascii::equalsIgnoringCase(text, "auto")) return TextEncoding::automatic;
  return std::nullopt;
}

TextEncoding defaultTextEncoding() {
  return platform::hasOemCodePage() ? TextEncoding::automatic : TextEncoding::utf8;
}

std::optional<std::string> decodedFromCodePage(std::string_view output, TextEncoding encoding,
                                               const CodePageDecoder& decoder) {
  switch (encoding) {
    case TextEncoding::utf8:
      return std::nullopt;
    case TextEncoding::automatic: {
      std::string_view judged = output.substr(0, output.size() - utf8::unfinishedTail(output));
      if (utf8::isValid(judged)) return std::nullopt;
      return decoder(output);
    }
    case TextEncoding::oem:
      return decoder(output);
  }
  return std::nullopt;
}

std::optional<std::string> decodedFromCodePage(std::string_view output, TextEncoding encoding) {
  return decodedFromCodePage(output, encoding, platform::oemTextToUtf8);
}

std::string decodeScriptOutput(std::string output, TextEncoding encoding) {
  if (auto decoded = decodedFromCodePage(output, encoding)) return std::move(*decoded);
  return output;
}

}  // namespace planomat
