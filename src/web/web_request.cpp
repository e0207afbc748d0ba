#include "web/web_request.hpp"

#include "http/form.hpp"
#include "web/authorized_request.hpp"

namespace planomat {

const FormFields& WebRequest::formFields() {
  // An empty set of fields counts as collected too, so the body is not read again.
  if (!formFields_) formFields_ = collectFormFields(request_);
  return *formFields_;
}

const access::Principal* principalOf(const http::Request& request) {
  if (const auto* authorized = dynamic_cast<const AuthorizedRequest*>(&request)) {
    return &authorized->principal();
  }
  if (const auto* web = dynamic_cast<const WebRequest*>(&request)) return principalOf(web->inner());
  return nullptr;
}

std::string formValue(WebRequest& request, std::string_view key) {
  return std::string(firstValue(request.formFields(), key).value_or(""));
}

}  // namespace planomat
