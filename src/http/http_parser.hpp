#pragma once

// Reads a request into plain strings, so no single field is capped below the header limit,
// and copies body bytes into a window that the body reader supplies piece by piece.
// The header limit counts every byte from the request line to the empty line that ends the
// header, so a request gets the same answer however its bytes are split.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/beast/http/basic_parser.hpp>

#include "http/http.hpp"

namespace planomat::http {

enum class Framing {
  sound,
  badTransferEncoding,    // not ending in chunked, or chunked twice: the body's end is unknown
  unknownTransferCoding,  // a coding other than chunked before the final chunked
  duplicateHost,
  transferEncodingInHttp10,  // HTTP/1.0 has no Transfer-Encoding: its framing is faulty
  badContentLength,          // a list of lengths or more than one field, which nginx refuses too
};

class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  explicit RequestParser(std::size_t headerLimit);

  // While the header is not in: takes what it can of `bytes` (the caller keeps the rest and
  // offers it again with more), with need_more while the header goes on and header_limit once
  // it is known to be longer than the limit. Use this, not put(), until is_header_done().
  std::size_t putHeader(boost::asio::const_buffer bytes, boost::beast::error_code& error);

  const std::string& method() const { return method_; }
  const std::string& target() const { return target_; }
  int version() const { return version_; }
  const Headers& headers() const { return headers_; }

  // Once the header is in: whether the request can be framed and addressed without a guess.
  Framing framing() const;

  // Body bytes go to [data, data + size) until it is full; then reading stops with need_buffer.
  void setBodyWindow(char* data, std::size_t size);
  std::size_t bodyBytesInWindow() const { return filled_; }

 private:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb, string_view method, string_view target,
                       int version, error_code&) override;
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field, string_view name, string_view value,
                     error_code&) override;
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view body, error_code& error) override;
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& error) override;
  void on_finish_impl(error_code&) override {}

  std::size_t take(string_view body, error_code& error);

  const std::size_t headerLimit_;
  std::size_t headerBytes_ = 0;  // taken by putHeader so far
  std::string method_;
  std::string target_;
  int version_ = 11;
  Headers headers_;
  char* window_ = nullptr;
  std::size_t windowSize_ = 0;
  std::size_t filled_ = 0;
};

}  // namespace planomat::http
