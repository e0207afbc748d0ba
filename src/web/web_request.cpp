/*
 * Collects a request's form fields once and looks up single values in them.
 */
#include "web/web_request.hpp"

#include "http/form.hpp"

namespace planomat {

const FormFields& WebRequest::formFields() {
  // An empty set of fields counts as collected too, so the body is not read again.
  if (!formFields_) formFields_ = collectFormFields(request_);
  return *formFields_;
}

std::string formValue(WebRequest& request, std::string_view key) {
  return std::string(firstValue(request.formFields(), key).value_or(""));
}

}  // namespace planomat
