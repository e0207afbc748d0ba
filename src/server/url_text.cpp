/*
 * Splits a request target into path and query, and decodes URL-encoded text into name and value
 * fields. Splitting comes before decoding throughout, so an escaped separator stays part of its
 * value: "a=b%26c" is one field with the value "b&c". Bad escapes make percentDecode return
 * nothing, and appendUrlEncoded then leaves out that pair alone.
 */
#include "server/url_text.hpp"

namespace planomat {
namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path of an absolute-form target starts at the first "/" after "scheme://authority".
std::string_view pathAndQueryOf(std::string_view target) {
  if (target.empty() || target.front() == '/') return target;
  std::size_t schemeEnd = target.find("://");
  if (schemeEnd == std::string_view::npos) return target;
  std::size_t pathStart = target.find_first_of("/?", schemeEnd + 3);
  return pathStart == std::string_view::npos ? std::string_view{} : target.substr(pathStart);
}

}  // namespace

RequestTarget splitTarget(std::string_view target) {
  std::string_view rest = pathAndQueryOf(target);
  std::size_t mark = rest.find('?');
  if (mark == std::string_view::npos) return {rest, {}};
  // Only the first "?" divides: "/a?b?c" is the path "/a" and the query "b?c".
  return {rest.substr(0, mark), rest.substr(mark + 1)};
}

std::optional<std::string> percentDecode(std::string_view text, bool plusIsBlank) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Both digits must be there: "%4" at the end of the text fails, while "%41" just fits and
      // gives "A".
      if (i + 2 >= text.size()) return std::nullopt;
      int high = hexDigit(text[i + 1]);
      int low = hexDigit(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      decoded.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    } else if (c == '+' && plusIsBlank) {
      decoded.push_back(' ');
    } else {
      decoded.push_back(c);
    }
  }
  return decoded;
}

void appendUrlEncoded(std::string_view text, FormFields& fields) {
  while (!text.empty()) {
    std::size_t amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    // Empty pairs, as in "a=1&&b=2", and pairs with a bare ";" are passed over; "%3B" is still
    // undecoded here and gets through.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    // Without "=" the whole pair is the key and the value is empty; later ones belong to the
    // value, so "a=b=c" gives "b=c".
    std::size_t eq = pair.find('=');
    std::string_view rawKey = pair.substr(0, eq);
    std::string_view rawValue =
        eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    auto key = percentDecode(rawKey, true);
    auto value = percentDecode(rawValue, true);
    if (!key || !value) continue;
    fields.emplace_back(std::move(*key), std::move(*value));
  }
}

// Repeated keys keep their order in the fields, so the earliest wins. The view points into
// `fields` and must not outlive it.
std::optional<std::string_view> firstValue(const FormFields& fields, std::string_view key) {
  for (const auto& [name, value] : fields) {
    if (name == key) return value;
  }
  return std::nullopt;
}

}  // namespace planomat
