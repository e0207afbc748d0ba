/*
 * Turns an address text into a bound, listening acceptor. The text is split, its port parsed and
 * its host resolved, and only then is a socket opened, so a malformed address never touches the
 * acceptor. Each step returns a Result and the first failure ends the chain; openListener alone
 * adds the full address to the reason. All of it blocks the caller, name lookup included.
 */
#include "http/http_listen.hpp"

#include <charconv>
#include <optional>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/socket_base.hpp>

#include "base/ascii.hpp"
#include "platform/platform.hpp"

namespace planomat::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

Result<unsigned short> parsePort(std::string_view port) {
  if (port.empty()) return 0;  // any free port, as "host:" asks
  unsigned value = 0;
  auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
  // Two ways to be too large: "99999999999" overflows `value`, while "70000" fits it but exceeds a
  // port's range. Text that is no number, such as "http" or "80x", falls to the next check;
  // service names are not looked up.
  if (error == std::errc::result_out_of_range || (error == std::errc{} && value > 65535)) {
    return fail("invalid port");
  }
  if (error != std::errc{} || end != port.data() + port.size()) return fail("unknown port");
  return static_cast<unsigned short>(value);
}

// A name may stand for several addresses; like most servers, prefer IPv4.
Result<asio::ip::address> resolveHost(const std::string& host) {
  error_code error;
  // An address literal is taken as it is, without a lookup.
  auto literal = asio::ip::make_address(host, error);
  if (!error) return literal;
  asio::io_context context;
  tcp::resolver resolver(context);
  auto results = resolver.resolve(host, "", error);
  if (error) return fail("lookup " + host + ": " + reasonText(error));
  std::optional<asio::ip::address> chosen;
  for (const auto& entry : results) {
    auto address = entry.endpoint().address();
    // The first address stands until an IPv4 one replaces an IPv6 one: from v6 a, v4 b, v4 c the
    // choice is b.
    if (!chosen || (address.is_v4() && !chosen->is_v4())) chosen = address;
  }
  if (!chosen) return fail("lookup " + host + ": no such host");
  return *chosen;
}

// Closes the acceptor again when bind or listen fails, so that a caller can retry with another
// endpoint; open() fails on an acceptor that is already open.
Result<> bindAndListen(tcp::acceptor& acceptor, const tcp::endpoint& endpoint, bool dualStack) {
  error_code error;
  acceptor.open(endpoint.protocol(), error);
  if (error) return fail("socket: " + reasonText(error));
  // Options go between open and bind, as they must be in force when the address is claimed. bind
  // overwrites their error, so a refused option does not end the attempt.
  if (dualStack) acceptor.set_option(asio::ip::v6_only(false), error);
  if (platform::listenerReusesAddress()) {
    acceptor.set_option(asio::socket_base::reuse_address(true), error);
  }
  acceptor.bind(endpoint, error);
  if (error) {
    acceptor.close();
    return fail("bind: " + reasonText(error));
  }
  acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) {
    acceptor.close();
    return fail("listen: " + reasonText(error));
  }
  return {};
}

// An empty host means every interface: IPv6 and IPv4 together where the system allows it.
Result<> listenEverywhere(tcp::acceptor& acceptor, unsigned short port) {
  auto dual = bindAndListen(acceptor, tcp::endpoint(tcp::v6(), port), true);
  // Any failure leads to the IPv4 attempt, whose error is then the one reported.
  if (dual) return dual;
  return bindAndListen(acceptor, tcp::endpoint(tcp::v4(), port), false);
}

Result<> listenOn(tcp::acceptor& acceptor, std::string_view address) {
  auto parts = splitHostPort(address);
  if (!parts) return std::unexpected(parts.error());
  auto port = parsePort(parts->port);
  if (!port) return std::unexpected(port.error());
  if (parts->host.empty()) return listenEverywhere(acceptor, *port);
  auto host = resolveHost(parts->host);
  if (!host) return std::unexpected(host.error());
  return bindAndListen(acceptor, tcp::endpoint(*host, *port), false);
}

}  // namespace

std::string reasonText(const error_code& error) {
  // The usual listen failures read the same on every platform; Windows words them otherwise.
  if (error == asio::error::address_in_use) return "address already in use";
  if (error == asio::error::access_denied) return "permission denied";
  return ascii::lowerFirst(error.message());
}

Result<HostPort> splitHostPort(std::string_view address) {
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host;
  std::size_t hostEnd = colon;  // where a stray ']' may no longer stand
  // The check above also rules out an empty text, so front() is valid here.
  if (address.front() == '[') {
    auto close = address.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    if (close + 1 == address.size()) return fail("missing port in address");
    // The last colon must directly follow the bracket, as in "[::1]:80" (bracket at 4, colon at
    // 5). "[::1]:80:90" has too many colons; "[::1]x:80" lacks a port.
    if (close + 1 != colon) {
      return fail(address[close + 1] == ':' ? "too many colons in address"
                                            : "missing port in address");
    }
    host = address.substr(1, close - 1);
    hostEnd = close + 1;
    if (address.substr(1).find('[') != std::string_view::npos) {
      return fail("unexpected '[' in address");
    }
  } else {
    host = address.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
    if (host.find('[') != std::string_view::npos) return fail("unexpected '[' in address");
  }
  if (address.substr(hostEnd).find(']') != std::string_view::npos) {
    return fail("unexpected ']' in address");
  }
  return HostPort{std::string(host), std::string(address.substr(colon + 1))};
}

Result<> openListener(tcp::acceptor& acceptor, std::string_view address) {
  auto opened = listenOn(acceptor, address);
  if (!opened) return fail("listen tcp " + std::string(address) + ": " + opened.error().message);
  return {};
}

}  // namespace planomat::http
