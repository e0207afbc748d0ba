#include "http/http_parser.hpp"

#include <algorithm>
#include <vector>

#include <boost/beast/http/error.hpp>

#include "base/ascii.hpp"

namespace planomat::http {
namespace {

// The coding names of every Transfer-Encoding field, in order, parameters dropped; empty list
// elements, which the list syntax allows, are skipped.
std::vector<std::string_view> transferCodings(const Headers& headers) {
  std::vector<std::string_view> codings;
  for (const auto& [name, value] : headers.fields()) {
    if (!ascii::equalsIgnoringCase(name, "Transfer-Encoding")) continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      std::size_t comma = rest.find(',');
      std::string_view element = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      std::string_view coding = ascii::trimBlanks(element.substr(0, element.find(';')));
      if (!coding.empty()) codings.push_back(coding);
    }
  }
  return codings;
}

bool hasTransferEncoding(const Headers& headers) {
  return headers.get("Transfer-Encoding").has_value();
}

// One field of digits only. The parser takes a list of equal lengths ("5, 5") as one, which a
// recipient may refuse; a peer that sends one has something else in mind than we do.
bool contentLengthIsPlain(const Headers& headers) {
  int fields = 0;
  for (const auto& [name, value] : headers.fields()) {
    if (!ascii::equalsIgnoringCase(name, "Content-Length")) continue;
    if (++fields > 1) return false;
    std::string_view digits = ascii::trimBlanks(value);
    if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; }))
      return false;
  }
  return true;
}

}  // namespace

RequestParser::RequestParser(std::size_t headerLimit) : headerLimit_(headerLimit) {
  // The parser's own count restarts with every call; it only has to stay out of the way.
  header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(headerLimit, UINT32_MAX)));
}

// The parser never sees a byte past the limit, so whether the header ends in time, and what
// it says, depends only on its first headerLimit_ bytes, not on where the pieces were cut.
std::size_t RequestParser::putHeader(boost::asio::const_buffer bytes, error_code& error) {
  eager(false);  // stop at the header's end, so the count is the header's size
  std::size_t room = headerLimit_ - headerBytes_;
  std::size_t offered = std::min(bytes.size(), room);
  std::size_t used = put(boost::asio::buffer(bytes.data(), offered), error);
  headerBytes_ += used;
  if (error == boost::beast::http::error::need_more && offered == room) {
    // As many bytes as the limit allows, and still no empty line.
    error = boost::beast::http::error::header_limit;
  }
  return used;
}

Framing RequestParser::framing() const {
  auto hosts = std::ranges::count_if(headers_.fields(), [](const auto& field) {
    return ascii::equalsIgnoringCase(field.first, "Host");
  });
  if (hosts > 1) return Framing::duplicateHost;
  if (!contentLengthIsPlain(headers_)) return Framing::badContentLength;
  if (!hasTransferEncoding(headers_)) return Framing::sound;
  if (version_ == 10) return Framing::transferEncodingInHttp10;
  std::vector<std::string_view> codings = transferCodings(headers_);
  auto isChunked = [](std::string_view coding) {
    return ascii::equalsIgnoringCase(coding, "chunked");
  };
  // Without chunked last, the body's end is unknown: reading on would take it as a request.
  if (codings.empty() || !isChunked(codings.back())) return Framing::badTransferEncoding;
  codings.pop_back();
  if (std::ranges::any_of(codings, isChunked)) return Framing::badTransferEncoding;
  return codings.empty() ? Framing::sound : Framing::unknownTransferCoding;
}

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
