/*
 * Reads a file's access control list through the Windows security calls and judges whether the
 * file is private. accessRules turns the list into plain grants; keepsAccessRules uses it on a
 * probe file to learn whether the directory's file system stores lists faithfully. privacyFault
 * reads the file first, then lets that probe choose between an exact comparison and a search for
 * broad groups. Failures come back as text or as false, not as exceptions of their own.
 */
#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <sddl.h>

#include "platform/windows_text.hpp"
#include "support/access_rules_windows.hpp"

namespace planomat::testing {
namespace {

// Frees what the security calls allocated for us.
template <typename T>
class LocalMemory {
 public:
  LocalMemory() = default;
  ~LocalMemory() {
    if (pointer_ != nullptr) ::LocalFree(pointer_);
  }
  // A copy would free the same memory twice.
  LocalMemory(const LocalMemory&) = delete;
  LocalMemory& operator=(const LocalMemory&) = delete;

  T* get() const { return pointer_; }
  // For one call per object: a second result would overwrite the pointer without freeing the
  // first.
  T** out() { return &pointer_; }

 private:
  T* pointer_ = nullptr;
};

std::string sidText(PSID sid) {
  LocalMemory<wchar_t> text;
  if (!::ConvertSidToStringSidW(sid, text.out())) return "(unreadable SID)";
  return platform::narrow(text.get());
}

}  // namespace

std::expected<AccessRules, std::string> accessRules(const std::string& path) {
  // Points into the descriptor's memory, so it is valid only while `descriptor` lives and is not
  // freed by itself.
  PACL list = nullptr;
  LocalMemory<void> descriptor;
  DWORD error = ::GetNamedSecurityInfoW(platform::widen(path).c_str(), SE_FILE_OBJECT,
                                        DACL_SECURITY_INFORMATION, nullptr, nullptr, &list, nullptr,
                                        descriptor.out());
  if (error != ERROR_SUCCESS)
    return std::unexpected("GetNamedSecurityInfoW: error " + std::to_string(error));
  AccessRules rules;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (!::GetSecurityDescriptorControl(descriptor.get(), &control, &revision)) {
    return std::unexpected("GetSecurityDescriptorControl: error " +
                           std::to_string(::GetLastError()));
  }
  rules.isProtected = (control & SE_DACL_PROTECTED) != 0;
  // No list at all grants everyone everything.
  if (list == nullptr) return std::unexpected("the file has no access control list");
  ACL_SIZE_INFORMATION size{};
  if (!::GetAclInformation(list, &size, sizeof size, AclSizeInformation)) {
    return std::unexpected("GetAclInformation: error " + std::to_string(::GetLastError()));
  }
  for (DWORD i = 0; i < size.AceCount; ++i) {
    void* entry = nullptr;
    if (!::GetAce(list, i, &entry)) {
      return std::unexpected("GetAce: error " + std::to_string(::GetLastError()));
    }
    auto* header = static_cast<ACE_HEADER*>(entry);
    // Entry types differ in layout after the header, so the cast below holds only for plain allow
    // entries.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
      ++rules.otherEntries;
      continue;
    }
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
    // SidStart is the first word of the SID stored inline at the entry's end, so its address
    // serves as the SID pointer.
    rules.grants.push_back({sidText(&allowed->SidStart), allowed->Mask});
  }
  return rules;
}

bool keepsAccessRules(const std::string& directory) {
  // Protected, the owner in full and everyone reading: no folder hands out such rules.
  LocalMemory<void> descriptor;
  // D:P marks the list protected; FA for OW and FR for WD must read back as the two grants
  // expected below, in that order.
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(
          L"D:P(A;;FA;;;OW)(A;;FR;;;WD)", SDDL_REVISION_1, descriptor.out(), nullptr)) {
    return false;
  }
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor.get(), FALSE};
  std::string path = directory + "\\access-rules-probe";
  // CREATE_NEW, because the security attributes take effect only on a file that this call creates.
  HANDLE file = ::CreateFileW(platform::widen(path).c_str(), GENERIC_WRITE, 0, &attributes,
                              CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  ::CloseHandle(file);
  auto rules = accessRules(path);
  ::DeleteFileW(platform::widen(path).c_str());
  const std::vector<AccessRules::Grant> expected = {{"S-1-3-4", kFullFileAccess},
                                                    {"S-1-1-0", FILE_GENERIC_READ}};
  return rules && rules->isProtected && rules->grants == expected && rules->otherEntries == 0;
}

std::string privacyFault(const std::string& file) {
  auto rules = accessRules(file);
  if (!rules) return rules.error();
  std::size_t nameStart = file.find_last_of("\\/");
  // "C:\data\a.txt" gives "C:\data"; a bare name gives the current directory.
  std::string directory = nameStart == std::string::npos ? "." : file.substr(0, nameStart);
  if (keepsAccessRules(directory)) {
    if (!rules->isProtected) return "the list inherits from the folder";
    // The comparison includes the order, so the same three grants arranged differently also count
    // as a fault.
    if (rules->grants != privateFileGrants() || rules->otherEntries != 0) {
      return "the list grants more or other than the owner, the system and the administrators";
    }
    return {};
  }
  const char* const groups[] = {"S-1-1-0", "S-1-5-32-545", "S-1-5-11", "S-1-5-32-546", "S-1-5-4"};
  for (const auto& grant : rules->grants) {
    for (const char* group : groups) {
      // The rights are not looked at: even a read-only grant to such a group is reported.
      if (grant.sid == group) return "the group " + grant.sid + " is granted access";
    }
  }
  return {};
}

}  // namespace planomat::testing
