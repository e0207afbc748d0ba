#pragma once

// The request as the POST routes see it: the transport's request, plus its form fields,
// collected on first use and kept, since the body can be read only once.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "http/http.hpp"
#include "http/url_text.hpp"

namespace planomat {

class WebRequest final : public http::Request {
 public:
  explicit WebRequest(http::Request& request) : request_(request) {}

  std::string_view method() const override { return request_.method(); }
  std::string_view target() const override { return request_.target(); }
  const http::Headers& headers() const override { return request_.headers(); }
  bool readBody(const std::function<bool(std::string_view chunk)>& sink) override {
    return request_.readBody(sink);
  }
  std::string remoteAddress() const override { return request_.remoteAddress(); }

  const http::Request& inner() const { return request_; }

  // The fields, collected on the first call.
  const FormFields& formFields();

  // What the handler changed, old and new, for the audit log.
  std::optional<std::string> changedFrom;
  std::optional<std::string> changedTo;

 private:
  http::Request& request_;
  std::optional<FormFields> formFields_;
};

// A handler behind the POST and CSRF guard. Handlers written for http::Request fit as well.
using WebHandler = std::function<void(http::ResponseWriter&, WebRequest&)>;

// The first value collected under exactly `key`, or empty: the parameter reading of the CSRF
// check and the POST handlers.
std::string formValue(WebRequest& request, std::string_view key);

}  // namespace planomat
