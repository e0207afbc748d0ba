#include <windows.h>

#include <string>

#include "support/session_end.hpp"

namespace planomat::testing {
namespace {

struct Search {
  DWORD process;
  int told = 0;
};

BOOL CALLBACK tellIfItsOwn(HWND window, LPARAM searchAddress) {
  auto& search = *reinterpret_cast<Search*>(searchAddress);
  DWORD owner = 0;
  ::GetWindowThreadProcessId(window, &owner);
  if (owner == search.process &&
      ::PostMessageW(window, WM_ENDSESSION, TRUE, static_cast<LPARAM>(ENDSESSION_LOGOFF))) {
    ++search.told;
  }
  return TRUE;
}

}  // namespace

// Posted, as the program would not answer a sent WM_ENDSESSION before it has ended.
std::string endSessionOf(std::uint32_t process) {
  Search search{process};
  ::EnumWindows(tellIfItsOwn, reinterpret_cast<LPARAM>(&search));
  if (search.told == 0) return "the process has no top-level window to tell";
  return {};
}

}  // namespace planomat::testing
