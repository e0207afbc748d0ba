#pragma once

// Answers compressed with gzip when the client accepts it: a response writer over another one
// that holds back the first bytes until the body is long enough to gain, then streams the body
// through zlib.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "http/http.hpp"

namespace planomat::http {

// Bodies shorter than this go out as they are: their header costs more than gzip would save.
inline constexpr std::size_t kGzipThreshold = 1024;
// A fast level: the page of 1,000 tasks (2 MiB) takes about 2.5 ms and shrinks 20-fold;
// level 4 takes twice as long for less, level 5 twice as long for 8 % less.
inline constexpr int kGzipLevel = 3;

// Whether the request's Accept-Encoding takes gzip (at a weight above zero).
bool acceptsGzip(const Headers& headers);

class GzipResponse final : public ResponseWriter {
 public:
  explicit GzipResponse(ResponseWriter& inner, int level = kGzipLevel);
  ~GzipResponse() override;
  GzipResponse(const GzipResponse&) = delete;
  GzipResponse& operator=(const GzipResponse&) = delete;

  Headers& headers() override { return inner_.headers(); }
  void writeHeader(int status) override;
  void write(std::string_view data) override;
  std::string handOver(std::string piece) override;
  bool headerWritten() const override { return statusChosen_; }

  // Ends the compressed stream, or lets a short body go out plain; once the handler is done.
  void finish();

  struct Deflater;

 private:
  void startCompressing();
  void compress(std::string_view data, bool last);
  void passOn();

  ResponseWriter& inner_;
  int level_;
  int status_ = 200;
  bool statusChosen_ = false;
  bool compressing_ = false;
  bool plain_ = false;  // decided against: bytes pass through
  std::string held_;    // the first bytes, until the choice
  std::string out_;     // compressed bytes on their way to inner_
  std::unique_ptr<Deflater> deflater_;
};

// `handler` answered with gzip where the client accepts it; every answer names
// Accept-Encoding in Vary, as caches must keep the forms apart.
Handler gzipWhereAccepted(Handler handler, int level = kGzipLevel);

}  // namespace planomat::http
