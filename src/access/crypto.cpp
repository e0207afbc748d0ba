#include "access/crypto.hpp"

#include <gcrypt.h>

#include <array>
#include <mutex>

namespace planomat::access {
namespace {

// libgcrypt must be told once, before any other call, that no secure memory is wanted: the
// hashes run on ordinary threads of a program that keeps no long-lived keys in locked pages.
void initialise() {
  static std::once_flag once;
  std::call_once(once, [] {
    gcry_check_version(nullptr);
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
  });
}

std::string gcryptMessage(gcry_error_t error) {
  return std::string("argon2id: ") + gcry_strerror(error);
}

constexpr std::string_view kStandard =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int base64Value(char c) {
  std::size_t at = kStandard.find(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Result<std::string> argon2id(std::string_view password, std::string_view salt,
                             const Argon2Parameters& parameters, std::size_t length,
                             std::string_view secret, std::string_view associated) {
  initialise();
  // Argon2's parameter order for libgcrypt: tag length, passes, memory in KiB, lanes.
  unsigned long values[4] = {static_cast<unsigned long>(length), parameters.passes,
                             parameters.memoryKiB, parameters.lanes};
  gcry_kdf_hd_t handle = nullptr;
  gcry_error_t error = gcry_kdf_open(
      &handle, GCRY_KDF_ARGON2, GCRY_KDF_ARGON2ID, values, 4, password.data(), password.size(),
      salt.data(), salt.size(), secret.empty() ? nullptr : secret.data(), secret.size(),
      associated.empty() ? nullptr : associated.data(), associated.size());
  if (error) return fail(ErrorKind::faulty, gcryptMessage(error));
  std::string tag(length, '\0');
  error = gcry_kdf_compute(handle, nullptr);
  if (!error) error = gcry_kdf_final(handle, tag.size(), tag.data());
  gcry_kdf_close(handle);
  if (error) return fail(gcryptMessage(error));
  return tag;
}

std::string sha256(std::string_view data) {
  initialise();
  std::string digest(32, '\0');
  gcry_md_hash_buffer(GCRY_MD_SHA256, digest.data(), data.data(), data.size());
  return digest;
}

std::string hmacSha256(std::string_view key, std::string_view data) {
  initialise();
  std::string digest(32, '\0');
  gcry_mac_hd_t handle = nullptr;
  if (gcry_mac_open(&handle, GCRY_MAC_HMAC_SHA256, 0, nullptr) == 0) {
    std::size_t size = digest.size();
    if (gcry_mac_setkey(handle, key.data(), key.size()) == 0 &&
        gcry_mac_write(handle, data.data(), data.size()) == 0) {
      (void)gcry_mac_read(handle, digest.data(), &size);
    }
    gcry_mac_close(handle);
  }
  return digest;
}

bool constantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return difference == 0;
}

std::string toHex(std::string_view bytes) {
  constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * bytes.size());
  for (char c : bytes) {
    auto byte = static_cast<unsigned char>(c);
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0xf];
  }
  return text;
}

Result<std::string> fromHex(std::string_view text) {
  if (text.size() % 2 != 0) return fail(ErrorKind::faulty, "ungerade Anzahl Hex-Ziffern");
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int high = hexValue(text[i]);
    int low = hexValue(text[i + 1]);
    if (high < 0 || low < 0) return fail(ErrorKind::faulty, "keine Hex-Ziffer");
    bytes += static_cast<char>(high * 16 + low);
  }
  return bytes;
}

std::string encodeBase64Unpadded(std::string_view bytes, bool urlAlphabet) {
  std::string_view alphabet = urlAlphabet ? kUrl : kStandard;
  std::string text;
  for (std::size_t at = 0; at < bytes.size(); at += 3) {
    std::size_t count = std::min<std::size_t>(3, bytes.size() - at);
    std::uint32_t bits = 0;
    for (std::size_t i = 0; i < 3; ++i) {
      bits = (bits << 8) | (i < count ? static_cast<unsigned char>(bytes[at + i]) : 0u);
    }
    for (std::size_t i = 0; i <= count; ++i) text += alphabet[(bits >> (18 - 6 * i)) & 63];
  }
  return text;
}

Result<std::string> decodeBase64Unpadded(std::string_view text) {
  if (text.size() % 4 == 1) return fail(ErrorKind::faulty, "Base64 hat eine falsche Länge");
  std::string bytes;
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    int value = base64Value(c);
    if (value < 0) return fail(ErrorKind::faulty, "kein Base64-Zeichen");
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    if (++count == 4) {
      for (int shift = 16; shift >= 0; shift -= 8)
        bytes += static_cast<char>((bits >> shift) & 0xff);
      bits = 0;
      count = 0;
    }
  }
  if (count == 2) bytes += static_cast<char>((bits >> 4) & 0xff);
  if (count == 3) {
    bytes += static_cast<char>((bits >> 10) & 0xff);
    bytes += static_cast<char>((bits >> 2) & 0xff);
  }
  return bytes;
}

}  // namespace planomat::access
