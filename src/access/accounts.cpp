#include "access/accounts.hpp"

#include <algorithm>
#include <set>
#include <span>

#include "platform/platform.hpp"

namespace planomat::access {
namespace {

std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

Result<Role> readRole(const Entry& entry) {
  auto role = parseRole(entry.Role);
  if (!role) {
    return fail(ErrorKind::faulty,
                "unbekannte Rolle " + quoted(entry.Role) + " (viewer, operator oder admin)");
  }
  return *role;
}

Result<Account> readUser(const Entry& entry) {
  if (entry.Name.empty()) return fail(ErrorKind::faulty, "\"name\" fehlt");
  auto role = readRole(entry);
  if (!role) return std::unexpected(role.error());
  auto hash = parsePasswordHash(entry.Secret);
  if (!hash) {
    return fail(ErrorKind::faulty,
                "\"password\" muss ein Argon2id-Hash sein: " + hash.error().message);
  }
  return Account{entry.Name, *role, false, std::move(*hash), {}};
}

Result<ApiToken> readToken(const Entry& entry) {
  if (entry.Name.empty()) return fail(ErrorKind::faulty, "\"name\" fehlt");
  auto role = readRole(entry);
  if (!role) return std::unexpected(role.error());
  auto digest = fromHex(entry.Secret);
  if (!digest || digest->size() != 32) {
    return fail(ErrorKind::faulty, "\"sha256\" muss 64 Hex-Ziffern haben");
  }
  return ApiToken{entry.Name, std::move(*digest), *role};
}

Result<Account> readSeed(const std::string& username, const std::string& password) {
  Account seed{username, Role::admin, true, std::nullopt, {}};
  if (!looksLikePasswordHash(password)) {
    seed.plain = password;
    return seed;
  }
  auto hash = parsePasswordHash(password);
  if (!hash) return fail(ErrorKind::faulty, "\"password\": " + hash.error().message);
  seed.hash = std::move(*hash);
  return seed;
}

std::unexpected<Error> entryError(std::string_view list, std::size_t index, const Error& error) {
  return fail(ErrorKind::faulty,
              std::string(list) + "[" + std::to_string(index) + "]: " + error.message);
}

}  // namespace

Result<AccountTable> buildAccountTable(const std::string& username, const std::string& password,
                                       const std::vector<Entry>& users,
                                       const std::vector<Entry>& tokens) {
  AccountTable table;
  auto seed = readSeed(username, password);
  if (!seed) return std::unexpected(seed.error());
  table.accounts.push_back(std::move(*seed));
  std::set<std::string> names{username};
  for (std::size_t i = 0; i < users.size(); ++i) {
    auto account = readUser(users[i]);
    if (!account) return entryError("users", i, account.error());
    if (!names.insert(account->name).second) {
      return entryError("users", i, Error{"Name " + quoted(account->name) + " doppelt"});
    }
    table.accounts.push_back(std::move(*account));
  }
  std::set<std::string> tokenNames;
  std::set<std::string> digests;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    auto token = readToken(tokens[i]);
    if (!token) return entryError("tokens", i, token.error());
    if (!tokenNames.insert(token->name).second) {
      return entryError("tokens", i, Error{"Name " + quoted(token->name) + " doppelt"});
    }
    if (!digests.insert(token->digest).second) {
      return entryError("tokens", i, Error{"derselbe sha256 wie ein anderer Token"});
    }
    table.tokens.push_back(std::move(*token));
  }
  return table;
}

Result<std::string> newApiToken() {
  std::string bytes(32, '\0');
  auto random = platform::cryptoRandom(
      std::span(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size()));
  if (!random) return std::unexpected(random.error());
  return encodeBase64Unpadded(bytes, true);
}

}  // namespace planomat::access
