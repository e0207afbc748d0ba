#pragma once

// Who may log in: the seed account of "username"/"password", the added "users" and the API
// "tokens", checked once at start-up.

#include <optional>
#include <string>
#include <vector>

#include "access/password_hash.hpp"
#include "access/role.hpp"
#include "base/error.hpp"

namespace planomat::access {

// One "users" or "tokens" element as tasks.json holds it: the secret is a user's PHC string or
// a token's SHA-256 in hex.
struct Entry {
  std::string Name;
  std::string Secret;
  std::string Role;

  bool operator==(const Entry&) const = default;
};

struct Account {
  std::string name;
  Role role = Role::viewer;
  bool seed = false;                 // the "username" account, with the page token of old
  std::optional<PasswordHash> hash;  // absent: `plain` is the password (the seed only)
  std::string plain;
};

struct ApiToken {
  std::string name;
  std::string digest;  // SHA-256 of the token
  Role role = Role::viewer;
};

struct AccountTable {
  std::vector<Account> accounts;  // the seed first
  std::vector<ApiToken> tokens;
};

// Validates and builds the table; the error names the faulty entry ("users[1]: ...").
Result<AccountTable> buildAccountTable(const std::string& username, const std::string& password,
                                       const std::vector<Entry>& users,
                                       const std::vector<Entry>& tokens);

// A fresh API token: 32 random bytes in unpadded base64url.
Result<std::string> newApiToken();

}  // namespace planomat::access
