// Windows keeps the parent's id in each process's entry after the parent has ended.

#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include "support/child_processes.hpp"

namespace planomat::testing {

std::optional<std::vector<std::uint32_t>> runningChildrenOf(std::uint32_t parent) {
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return std::nullopt;
  std::vector<std::uint32_t> children;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more;
       more = ::Process32NextW(snapshot, &entry)) {
    if (entry.th32ParentProcessID == parent) children.push_back(entry.th32ProcessID);
  }
  ::CloseHandle(snapshot);
  return children;
}

}  // namespace planomat::testing
