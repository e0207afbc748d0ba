/*
 * Takes request targets and URL-encoded forms apart. Targets are only cut, giving views into the
 * caller's text with escapes intact, whereas form pairs are cut first and decoded afterwards into
 * strings of their own. That order matters: an escaped "&" or "=" must stay data and not act as a
 * separator.
 */
#include "http/url_text.hpp"

#include <boost/url/encoding_opts.hpp>
#include <boost/url/pct_string_view.hpp>

namespace planomat {
namespace {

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
  return {rest.substr(0, mark), rest.substr(mark + 1)};
}

std::optional<std::string> percentDecode(std::string_view text, bool plusIsBlank) {
  // Checks the escapes before anything is decoded; a bad one yields an error here.
  auto escaped = boost::urls::make_pct_string_view(text);
  if (!escaped) return std::nullopt;
  boost::urls::encoding_opts options;
  options.space_as_plus = plusIsBlank;
  return escaped->decode(options);
}

void appendUrlEncoded(std::string_view text, FormFields& fields) {
  while (!text.empty()) {
    std::size_t amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    // Only the first "=" separates: "a=b=c" gives the key "a" and the value "b=c".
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

// The result points into `fields`, so it must not be used after the list changes.
std::optional<std::string_view> firstValue(const FormFields& fields, std::string_view key) {
  for (const auto& [name, value] : fields) {
    if (name == key) return value;
  }
  return std::nullopt;
}

}  // namespace planomat
