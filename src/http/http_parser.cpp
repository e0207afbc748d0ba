#include "http/http_parser.hpp"

#include <algorithm>

#include <boost/beast/http/error.hpp>

namespace planomat::http {

void RequestParser::setBodyWindow(char* data, std::size_t size) {
  window_ = data;
  windowSize_ = size;
  filled_ = 0;
}

void RequestParser::on_request_impl(boost::beast::http::verb, string_view method,
                                    string_view target, int version, error_code&) {
  method_ = method;
  target_ = target;
  version_ = version;
}

void RequestParser::on_field_impl(boost::beast::http::field, string_view name, string_view value,
                                  error_code&) {
  headers_.add(name, value);
}

std::size_t RequestParser::on_body_impl(string_view body, error_code& error) {
  return take(body, error);
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, string_view body, error_code& error) {
  return take(body, error);
}

std::size_t RequestParser::take(string_view body, error_code& error) {
  std::size_t count = std::min(body.size(), windowSize_ - filled_);
  std::copy_n(body.data(), count, window_ + filled_);
  filled_ += count;
  if (count < body.size()) error = boost::beast::http::error::need_buffer;
  return count;
}

}  // namespace planomat::http
