#include "platform/standard_streams.hpp"

#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <algorithm>

#include "platform/command_line.hpp"
#include "platform/windows_text.hpp"

namespace planomat::platform {
namespace {

bool writeAll(DWORD stream, std::string_view data) {
  HANDLE handle = ::GetStdHandle(stream);
  while (!data.empty()) {
    // WriteFile takes a 32-bit length, so the data goes in pieces of at most 1 GiB.
    DWORD piece = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(handle, data.data(), piece, &written, nullptr) || written == 0) return false;
    data.remove_prefix(written);
  }
  return true;
}

}  // namespace

std::optional<std::string> readSecretLine() {
  HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  DWORD saved = 0;
  bool console = ::GetConsoleMode(input, &saved) != 0;
  if (console) ::SetConsoleMode(input, saved & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
  std::string line;
  bool any = false;
  char c = 0;
  DWORD got = 0;
  while (::ReadFile(input, &c, 1, &got, nullptr) && got == 1) {
    any = true;
    if (c == '\n') break;
    line += c;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (console) {
    ::SetConsoleMode(input, saved);
    writeAll(STD_ERROR_HANDLE, "\n");
  }
  if (!any) return std::nullopt;
  return line;
}

// The C runtime's argv is in the ANSI code page; the wide command line keeps every character.
std::vector<std::string> programArguments(int, char**) {
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::vector<std::string> arguments;
  if (wide == nullptr) return arguments;
  // Entry 0 is the program's name.
  for (int i = 1; i < count; ++i) arguments.push_back(narrow(wide[i]));
  ::LocalFree(wide);
  return arguments;
}

bool writeStandardOutput(std::string_view data) { return writeAll(STD_OUTPUT_HANDLE, data); }

bool writeStandardError(std::string_view data) { return writeAll(STD_ERROR_HANDLE, data); }

std::optional<std::string> environmentValue(const std::string& name) {
  std::wstring wide = widen(name);
  // Asked without a buffer, the call counts the closing null as well: "abc" gives 4 and an empty
  // variable 1, so 0 is left for one that is not set.
  DWORD size = ::GetEnvironmentVariableW(wide.c_str(), nullptr, 0);
  if (size == 0) return std::nullopt;
  std::wstring value(size, L'\0');
  // This time the length comes without the null, so the resize below cuts "abc" from 4 to 3.
  DWORD length = ::GetEnvironmentVariableW(wide.c_str(), value.data(), size);
  value.resize(std::min<DWORD>(length, size));
  return narrow(value);
}

bool startSharingStreams(const std::string& program, const std::vector<std::string>& arguments) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  // Without this flag the three handles below are ignored; the TRUE passed to CreateProcessW lets
  // the program inherit them.
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  // Without an application name CreateProcess searches the PATH, as posix_spawnp does.
  std::wstring commandLine = widen(windowsCommandLine(program, arguments));
  PROCESS_INFORMATION created{};
  // The wide call may write into the command line, hence a buffer of our own.
  if (!::CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                        &startup, &created)) {
    return false;
  }
  ::CloseHandle(created.hThread);
  ::CloseHandle(created.hProcess);
  return true;
}

}  // namespace planomat::platform
