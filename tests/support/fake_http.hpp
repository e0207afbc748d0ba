#pragma once

// In-memory request and response for handler tests, with the header rules of the real server.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "http/http.hpp"

namespace planomat::testing {

class FakeRequest final : public http::Request {
 public:
  FakeRequest(std::string method, std::string target, std::string body = {})
      : method_(std::move(method)), target_(std::move(target)), body_(std::move(body)) {}

  FakeRequest& header(std::string_view name, std::string_view value) {
    headers_.add(name, value);
    return *this;
  }

  // The client's address, as a connection would give it.
  FakeRequest& from(std::string address) {
    address_ = std::move(address);
    return *this;
  }

  std::string_view method() const override { return method_; }
  std::string_view target() const override { return target_; }
  const http::Headers& headers() const override { return headers_; }
  std::string remoteAddress() const override { return address_; }
  // Delivers the body in pieces of `size` bytes (0: in one piece).
  FakeRequest& chunked(std::size_t size) {
    chunkSize_ = size;
    return *this;
  }

  bool readBody(const std::function<bool(std::string_view)>& sink) override {
    ++bodyReads;
    std::string_view rest = body_;
    while (!rest.empty()) {
      std::string_view chunk = rest.substr(0, chunkSize_ == 0 ? rest.size() : chunkSize_);
      rest.remove_prefix(chunk.size());
      bytesDelivered += chunk.size();
      if (!sink(chunk)) break;
    }
    return true;
  }

  int bodyReads = 0;
  std::size_t bytesDelivered = 0;

 private:
  std::string method_;
  std::string target_;
  std::string body_;
  std::size_t chunkSize_ = 0;
  std::string address_;
  http::Headers headers_;
};

class RecordingResponse final : public http::ResponseWriter {
 public:
  http::Headers& headers() override { return headers_; }
  void writeHeader(int code) override {
    if (written_) return;
    written_ = true;
    status = code;
    sentHeaders = headers_;
  }
  void write(std::string_view data) override {
    if (!written_) writeHeader(200);
    if (body.empty()) http::labelUntypedBody(sentHeaders, data);
    body.append(data);
    writeSizes.push_back(data.size());
    if (onWrite) onWrite(data);
  }
  bool headerWritten() const override { return written_; }

  // The headers as they went out (or as they stand, if nothing was written).
  const http::Headers& finalHeaders() const { return written_ ? sentHeaders : headers_; }

  int status = 200;
  std::string body;
  http::Headers sentHeaders;
  std::vector<std::size_t> writeSizes;  // one per write, to see how the body was cut
  // Called at every write, for checks of the handler's state at that moment.
  std::function<void(std::string_view)> onWrite;

 private:
  http::Headers headers_;
  bool written_ = false;
};

// Counts what a handler would send without keeping it, for benches of large answers.
class CountingResponse final : public http::ResponseWriter {
 public:
  http::Headers& headers() override { return headers_; }
  void writeHeader(int) override { written_ = true; }
  void write(std::string_view data) override {
    written_ = true;
    bytes += data.size();
    ++writes;
  }
  bool headerWritten() const override { return written_; }

  std::size_t bytes = 0;
  int writes = 0;

 private:
  http::Headers headers_;
  bool written_ = false;
};

}  // namespace planomat::testing
