/*
 * Converts text between UTF-8 and UTF-16 and words system error codes for messages. Both
 * conversions ask for the size first and then fill a string of just that size; systemReason relies
 * on narrow for the text it gets from Windows.
 */
#include "platform/windows_text.hpp"

#include <windows.h>

#include <cctype>
#include <cstdio>
#include <utility>

#include "base/ascii.hpp"

namespace planomat::platform {

std::wstring widen(std::string_view text) {
  // The system call treats a length of 0 as an error, so empty text is answered here.
  if (text.empty()) return {};
  int length = static_cast<int>(text.size());
  // With the length given, no closing null is counted or written: "é" is 2 bytes in and 1 unit
  // out.
  int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), length, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), length, wide.data(), size);
  return wide;
}

std::string narrow(std::wstring_view text) {
  if (text.empty()) return {};
  int length = static_cast<int>(text.size());
  int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), length, utf8.data(), size, nullptr, nullptr);
  return utf8;
}

std::string systemReason(std::uint32_t error) {
  wchar_t* buffer = nullptr;
  // Windows allocates the text, which LocalFree must release; inserts such as %1 stay as they are,
  // since there are no arguments for them.
  DWORD flags =
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  DWORD length =
      ::FormatMessageW(flags, nullptr, error, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                       reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  // US English may not be installed; language 0 lets Windows pick one it has.
  if (length == 0) {
    length =
        ::FormatMessageW(flags, nullptr, error, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  }
  std::string text = length > 0 ? narrow(std::wstring_view(buffer, length)) : std::string();
  if (buffer != nullptr) ::LocalFree(buffer);
  // System messages usually end in a period and a line break, so both are stripped in whatever
  // order they come.
  while (!text.empty() &&
         (std::isspace(static_cast<unsigned char>(text.back())) != 0 || text.back() == '.')) {
    text.pop_back();
  }
  if (text.empty()) return "error " + std::to_string(error);
  return ascii::lowerFirst(std::move(text));
}

std::string ntStatusText(long status) {
  char text[32];
  std::snprintf(text, sizeof text, "status 0x%08lx", static_cast<unsigned long>(status));
  return text;
}

}  // namespace planomat::platform
