#include "access/password_hash.hpp"

#include <charconv>
#include <vector>

#include "platform/platform.hpp"

namespace planomat::access {
namespace {

constexpr std::string_view kPrefix = "$argon2id$v=19$";
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kTagBytes = 32;

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  while (true) {
    std::size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// "<letter>=<decimal>" within [low, high].
Result<std::uint32_t> readParameter(std::string_view text, char letter, std::uint32_t low,
                                    std::uint32_t high) {
  std::string name(1, letter);
  if (text.size() < 3 || text[0] != letter || text[1] != '=') {
    return fail(ErrorKind::faulty, "Parameter " + name + "= fehlt");
  }
  std::uint32_t value = 0;
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data() + 2, end, value);
  if (error != std::errc() || stop != end || text[2] == '0') {
    return fail(ErrorKind::faulty, "Parameter " + name + " ist keine Zahl");
  }
  if (value < low || value > high) {
    return fail(ErrorKind::faulty, "Parameter " + name + " außerhalb von " + std::to_string(low) +
                                       ".." + std::to_string(high));
  }
  return value;
}

Result<Argon2Parameters> readParameters(std::string_view text) {
  std::vector<std::string_view> parts = split(text, ',');
  if (parts.size() != 3) return fail(ErrorKind::faulty, "erwartet m=...,t=...,p=...");
  auto lanes = readParameter(parts[2], 'p', 1, 16);
  if (!lanes) return std::unexpected(lanes.error());
  auto memory = readParameter(parts[0], 'm', 8 * *lanes, 1024 * 1024);
  if (!memory) return std::unexpected(memory.error());
  auto passes = readParameter(parts[1], 't', 1, 16);
  if (!passes) return std::unexpected(passes.error());
  return Argon2Parameters{*memory, *passes, *lanes};
}

}  // namespace

bool looksLikePasswordHash(std::string_view text) { return text.starts_with("$argon2"); }

Result<PasswordHash> parsePasswordHash(std::string_view text) {
  if (!text.starts_with(kPrefix)) {
    return fail(ErrorKind::faulty, "kein Argon2id-Hash der Version 19 ($argon2id$v=19$...)");
  }
  std::vector<std::string_view> parts = split(text.substr(kPrefix.size()), '$');
  if (parts.size() != 3) return fail(ErrorKind::faulty, "erwartet ...$Parameter$Salz$Hash");
  auto parameters = readParameters(parts[0]);
  if (!parameters) return std::unexpected(parameters.error());
  auto salt = decodeBase64Unpadded(parts[1]);
  if (!salt || salt->size() < 8 || salt->size() > 64) {
    return fail(ErrorKind::faulty, "Salz muss 8 bis 64 Bytes in Base64 sein");
  }
  auto tag = decodeBase64Unpadded(parts[2]);
  if (!tag || tag->size() < 16 || tag->size() > 64) {
    return fail(ErrorKind::faulty, "Hash muss 16 bis 64 Bytes in Base64 sein");
  }
  return PasswordHash{*parameters, std::move(*salt), std::move(*tag)};
}

std::string formatPasswordHash(const PasswordHash& hash) {
  const Argon2Parameters& p = hash.parameters;
  return std::string(kPrefix) + "m=" + std::to_string(p.memoryKiB) +
         ",t=" + std::to_string(p.passes) + ",p=" + std::to_string(p.lanes) + "$" +
         encodeBase64Unpadded(hash.salt) + "$" + encodeBase64Unpadded(hash.tag);
}

Result<std::string> hashPassword(std::string_view password) {
  std::string salt(kSaltBytes, '\0');
  auto random =
      platform::cryptoRandom(std::span(reinterpret_cast<unsigned char*>(salt.data()), salt.size()));
  if (!random) return std::unexpected(random.error());
  auto tag = argon2id(password, salt, kNewHashParameters, kTagBytes);
  if (!tag) return std::unexpected(tag.error());
  return formatPasswordHash(PasswordHash{kNewHashParameters, std::move(salt), std::move(*tag)});
}

bool verifyPassword(const PasswordHash& hash, std::string_view password) {
  auto tag = argon2id(password, hash.salt, hash.parameters, hash.tag.size());
  return tag && constantTimeEquals(*tag, hash.tag);
}

}  // namespace planomat::access
