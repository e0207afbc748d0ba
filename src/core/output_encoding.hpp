#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace planomat {

// How the bytes a script writes are read. Windows PowerShell, and PowerShell writing through
// .NET's console, encode redirected output in the console's OEM code page unless the script
// sets [Console]::OutputEncoding itself.
enum class TextEncoding {
  utf8,       // taken as UTF-8; bytes outside it show as U+FFFD
  oem,        // always decoded from the system's OEM code page
  automatic,  // kept when the whole run's output is valid UTF-8, else decoded as `oem`
};

// "utf-8", "oem" or "auto", in any letter case; none for any other text. An empty text stands
// for the platform's default.
std::optional<TextEncoding> parseTextEncoding(std::string_view text);

// The encoding an unset "output_encoding" stands for: `automatic` where the system has an OEM
// code page (Windows), else `utf8`.
TextEncoding defaultTextEncoding();

// Turns bytes of the OEM code page into UTF-8; none where the system has no such code page.
using CodePageDecoder = std::function<std::optional<std::string>(std::string_view)>;

// A run's output (all of it so far, never a piece) as UTF-8 when `encoding` has it decoded
// from the code page; none when the bytes stay as they are. `automatic` judges the output
// without an unfinished sequence at its end, which a byte limit may have cut.
std::optional<std::string> decodedFromCodePage(std::string_view output, TextEncoding encoding,
                                               const CodePageDecoder& decoder);
// The same with the system's OEM code page.
std::optional<std::string> decodedFromCodePage(std::string_view output, TextEncoding encoding);

// The output to store: decoded where `encoding` asks for it, else the bytes unchanged.
std::string decodeScriptOutput(std::string output, TextEncoding encoding);

}  // namespace planomat
