#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace planomat {

// A notification address as the load accepts it: http:// or https://, a host, an optional
// port, then anything but blanks and control characters.
struct NotifyAddress {
  bool encrypted = false;  // https://
  std::string host;        // as written, without the port; an IPv6 literal keeps its brackets
};

// The address, or why it cannot be one, in German for the start-up line. The message never
// repeats the address: its path may carry the web hook's own secret.
Result<NotifyAddress> parseNotifyAddress(std::string_view url);

// The heartbeat address of a run's start or failure: `suffix` ("/start", "/fail", or empty
// for a success) joined to the path before any query, so "https://m/p?k=1" pings
// "https://m/p/start?k=1"; a trailing slash of the path is not doubled.
std::string pingAddress(std::string_view url, std::string_view suffix);

}  // namespace planomat
