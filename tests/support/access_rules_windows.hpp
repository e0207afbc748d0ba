#pragma once

// Who may open a file, as its access control list says (Windows only): what the Windows tests
// check where the POSIX ones check mode 0600.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace planomat::testing {

struct AccessRules {
  // Protected: nothing is inherited from the folder, now or when the folder's rules change.
  bool isProtected = false;
  // One entry per rule that grants: the account's SID ("S-1-5-18") and the rights granted.
  struct Grant {
    std::string sid;
    std::uint32_t rights = 0;
    bool operator==(const Grant&) const = default;
  };
  std::vector<Grant> grants;     // in the list's order
  std::size_t otherEntries = 0;  // denials, audits and whatever else the list holds
};

// The file's rules, or the reason they could not be read.
std::expected<AccessRules, std::string> accessRules(const std::string& path);

// A file of its own in `directory`, created with rules unlike any default, is read back with
// exactly those rules: false where the file system keeps no list of its own (Wine keeps none
// and shows one made up from the Unix mode).
bool keepsAccessRules(const std::string& directory);

// The rights that "full access" grants to a file.
inline constexpr std::uint32_t kFullFileAccess = 0x001F01FF;

// What a private file grants: the owner (as "owner rights", so that the owner's implicit right
// to change the list is bound by it too), the local system and the administrators group, each
// in full.
inline std::vector<AccessRules::Grant> privateFileGrants() {
  return {{"S-1-3-4", kFullFileAccess},
          {"S-1-5-18", kFullFileAccess},
          {"S-1-5-32-544", kFullFileAccess}};
}

// Empty when `file` is private, else what is wrong. Where the file system keeps access control
// lists, the file's list must be protected and grant exactly privateFileGrants(). Where it keeps
// none (Wine), only what it derives from the Unix mode can be seen: no group of other users
// (everyone, users, authenticated users, guests, interactive users) may be granted anything.
std::string privacyFault(const std::string& file);

}  // namespace planomat::testing
