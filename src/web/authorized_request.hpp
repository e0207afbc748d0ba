#pragma once

// A request that passed authentication, carrying who sent it, as the routes behind the
// authentication guard see it.

#include <functional>
#include <string>
#include <string_view>

#include "access/authenticator.hpp"
#include "http/http.hpp"

namespace planomat {

class AuthorizedRequest final : public http::Request {
 public:
  AuthorizedRequest(http::Request& request, access::Principal principal, std::string address)
      : request_(request), principal_(std::move(principal)), address_(std::move(address)) {}

  std::string_view method() const override { return request_.method(); }
  std::string_view target() const override { return request_.target(); }
  const http::Headers& headers() const override { return request_.headers(); }
  bool readBody(const std::function<bool(std::string_view chunk)>& sink) override {
    return request_.readBody(sink);
  }
  std::string remoteAddress() const override { return address_; }

  const access::Principal& principal() const { return principal_; }

 private:
  http::Request& request_;
  access::Principal principal_;
  std::string address_;
};

// Who sent the request, when it came through the authentication guard; null for a handler
// called on its own, which acts for the seed account as before there were accounts.
const access::Principal* principalOf(const http::Request& request);

}  // namespace planomat
