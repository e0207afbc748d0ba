#pragma once

// The cryptographic primitives of access control, from libgcrypt: Argon2id, SHA-256 and
// HMAC-SHA-256, plus the encodings and the comparison that go with them.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace planomat::access {

struct Argon2Parameters {
  std::uint32_t memoryKiB = 0;
  std::uint32_t passes = 0;
  std::uint32_t lanes = 0;
};

// The raw Argon2id (RFC 9106) tag of `length` bytes; `secret` and `associated` may be empty.
Result<std::string> argon2id(std::string_view password, std::string_view salt,
                             const Argon2Parameters& parameters, std::size_t length,
                             std::string_view secret = {}, std::string_view associated = {});

// The 32-byte digests.
std::string sha256(std::string_view data);
std::string hmacSha256(std::string_view key, std::string_view data);

// Equal bytes at equal length; for a given length the time does not depend on where the first
// difference lies.
bool constantTimeEquals(std::string_view a, std::string_view b);

// Lower-case hex, and its reading (null for an odd length or a non-hex digit).
std::string toHex(std::string_view bytes);
Result<std::string> fromHex(std::string_view text);

// Base64 without padding: the standard alphabet as PHC strings write it, and the URL alphabet of
// API tokens. Reading refuses padding and any character outside the alphabet.
std::string encodeBase64Unpadded(std::string_view bytes, bool urlAlphabet = false);
Result<std::string> decodeBase64Unpadded(std::string_view text);

}  // namespace planomat::access
