#pragma once

// Argon2id password hashes in the PHC string form:
// $argon2id$v=19$m=<KiB>,t=<passes>,p=<lanes>$<salt>$<tag>, salt and tag in unpadded Base64.

#include <string>
#include <string_view>

#include "access/crypto.hpp"
#include "base/error.hpp"

namespace planomat::access {

// What new hashes use: OWASP's recommended minimum for Argon2id (19 MiB, 2 passes, 1 lane).
inline constexpr Argon2Parameters kNewHashParameters{19 * 1024, 2, 1};

struct PasswordHash {
  Argon2Parameters parameters;
  std::string salt;
  std::string tag;
};

// Whether the text is meant as a hash rather than a plain password: it begins with "$argon2".
bool looksLikePasswordHash(std::string_view text);

// Reads a PHC string; the error says what is wrong with it. The cost is bounded (at most
// 1 GiB, 16 passes, 16 lanes) so that one entry cannot make each login take minutes.
Result<PasswordHash> parsePasswordHash(std::string_view text);

std::string formatPasswordHash(const PasswordHash& hash);

// A hash of `password` under a fresh random salt with kNewHashParameters.
Result<std::string> hashPassword(std::string_view password);

// Computes the full hash whatever the password; compares in constant time.
bool verifyPassword(const PasswordHash& hash, std::string_view password);

}  // namespace planomat::access
