#pragma once

// The client side of HTTP(S) for the service's own outgoing requests (notifications): one
// request at a time, no redirects, no proxy, server certificates checked.

#include <chrono>
#include <memory>
#include <string>

#include "base/error.hpp"

namespace planomat::platform {

struct WebRequest {
  std::string method;                        // "GET" or "POST"
  std::string url;                           // http:// or https://, checked by the caller
  std::string body;                          // POST only: sent as application/json; charset=utf-8
  std::chrono::milliseconds timeout{10000};  // for the whole exchange, connecting included
};

class WebClient {
 public:
  virtual ~WebClient() = default;

  // Sends the request and gives the answer's status code. An error says why no answer came:
  // the address did not resolve, the connection was refused, the server's certificate failed
  // the checks, or the timeout passed. Safe to call from one thread at a time.
  virtual Result<int> send(const WebRequest& request) = 0;
};

// A client that trusts the system's certificate store and, when `extraAuthority` names a PEM
// file, the CA certificates in it as well. The host name is checked against the certificate.
Result<std::unique_ptr<WebClient>> makeWebClient(const std::string& extraAuthority);

// The name of this machine, as a notification names its sender.
std::string hostName();

}  // namespace planomat::platform
