#include "store/notify_address.hpp"

#include <algorithm>
#include <charconv>

#include "base/ascii.hpp"

namespace planomat {
namespace {

bool isBlankOrControl(char c) {
  auto byte = static_cast<unsigned char>(c);
  return byte <= 0x20 || byte == 0x7F;
}

// The part of `authority` after its host: empty, or a colon and a port from 1 to 65535.
bool isPortPart(std::string_view rest) {
  if (rest.empty()) return true;
  if (rest.front() != ':' || rest.size() < 2 || rest.size() > 6) return false;
  unsigned port = 0;
  auto [end, error] = std::from_chars(rest.data() + 1, rest.data() + rest.size(), port);
  return error == std::errc() && end == rest.data() + rest.size() && port >= 1 && port <= 65535;
}

}  // namespace

Result<NotifyAddress> parseNotifyAddress(std::string_view url) {
  NotifyAddress address;
  std::string_view rest;
  if (ascii::startsWithIgnoringCase(url, "https://")) {
    address.encrypted = true;
    rest = url.substr(8);
  } else if (ascii::startsWithIgnoringCase(url, "http://")) {
    rest = url.substr(7);
  } else {
    return fail(ErrorKind::faulty, "muss mit https:// oder http:// beginnen");
  }
  if (std::any_of(url.begin(), url.end(), isBlankOrControl)) {
    return fail(ErrorKind::faulty, "enthält Leerzeichen oder Steuerzeichen");
  }
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) {
    return fail(ErrorKind::faulty, "darf keine Zugangsdaten vor dem Host tragen");
  }
  std::size_t hostEnd = authority.starts_with('[') ? authority.find(']') : authority.find(':');
  if (authority.starts_with('[')) {
    if (hostEnd == std::string_view::npos) return fail(ErrorKind::faulty, "hat keinen Host");
    ++hostEnd;
  }
  address.host = std::string(authority.substr(0, hostEnd));
  if (address.host.empty() || address.host == "[]") {
    return fail(ErrorKind::faulty, "hat keinen Host");
  }
  if (hostEnd != std::string_view::npos && !isPortPart(authority.substr(hostEnd))) {
    return fail(ErrorKind::faulty, "hat keinen gültigen Port");
  }
  return address;
}

std::string pingAddress(std::string_view url, std::string_view suffix) {
  std::size_t queryStart = std::min(url.find('?'), url.find('#'));
  std::string_view path = url.substr(0, queryStart);
  std::string_view query = queryStart == std::string_view::npos ? "" : url.substr(queryStart);
  if (!suffix.empty() && path.ends_with('/')) path.remove_suffix(1);
  std::string out(path);
  out += suffix;
  out += query;
  return out;
}

}  // namespace planomat
