// Base64 and the Basic Auth guard on any text: the decoder accepts exactly the padded standard
// alphabet, decodes like an independent decoder, and the guard opens only for the configured
// credentials.

#include <cstdint>
#include <optional>
#include <string>

#include "fuzz_check.hpp"
#include "http/base64.hpp"
#include "support/fake_http.hpp"
#include "support/test_service.hpp"
#include "web/guards.hpp"

using planomat::fuzz::check;

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// A plain reference: four characters at a time, "=" only at the end of the last group.
std::optional<std::string> referenceDecode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (std::size_t at = 0; at < text.size(); at += 4) {
    std::string_view group = text.substr(at, 4);
    bool last = at + 4 == text.size();
    std::size_t padding = group.ends_with("==") ? 2 : group.ends_with('=') ? 1 : 0;
    if (padding > 0 && !last) return std::nullopt;
    unsigned bits = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      std::size_t value = i < 4 - padding ? kAlphabet.find(group[i]) : 0;
      if (value == std::string_view::npos) return std::nullopt;
      bits = bits << 6 | static_cast<unsigned>(value);
    }
    for (std::size_t i = 0; i < 3 - padding; ++i) {
      out.push_back(static_cast<char>(bits >> (16 - 8 * i) & 0xff));
    }
  }
  return out;
}

bool iequalsBasic(std::string_view word) {
  if (word.size() != 5) return false;
  for (std::size_t i = 0; i < 5; ++i) {
    if ((word[i] | 0x20) != "basic"[i]) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  check(planomat::decodeBase64(text) == referenceDecode(text), "decodes as the reference does");

  static planomat::testing::TestService service;
  bool passed = false;
  auto guard = planomat::basicAuth(
      service.service,
      [&](planomat::http::ResponseWriter&, planomat::http::Request&) { passed = true; });
  planomat::testing::FakeRequest request("GET", "/");
  request.header("Authorization", text).from(planomat::fuzz::freshClientAddress());
  planomat::testing::RecordingResponse response;
  guard(response, request);

  std::optional<std::string> credentials;
  if (text.size() >= 6 && iequalsBasic(text.substr(0, 5)) && text[5] == ' ') {
    credentials = referenceDecode(text.substr(6));
  }
  check(passed == (credentials == "admin:s3cret"), "opens for the configured credentials only");
  check(passed || response.status == 401, "a closed guard answers 401");
  return 0;
}
