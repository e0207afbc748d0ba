#include "http/gzip_response.hpp"

#include <zlib.h>

#include <new>

#include "base/ascii.hpp"

namespace planomat::http {
namespace {

// Compressed bytes gathered before they go to the connection, which may send them while the
// next are made.
constexpr std::size_t kOutPiece = 64 * 1024;
// gzip framing around the deflate stream.
constexpr int kGzipWindowBits = 15 + 16;
constexpr int kMemoryLevel = 8;

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// A weight as HTTP writes it: "1", "0.5", "0.000"; 0 when it is not one.
double qValue(std::string_view text) {
  if (text.empty() || (text[0] != '0' && text[0] != '1')) return 0;
  double weight = text[0] - '0';
  if (text.size() == 1) return weight;
  if (text[1] != '.' || text.size() > 5) return 0;
  double scale = 0.1;
  for (char digit : text.substr(2)) {
    if (digit < '0' || digit > '9') return 0;
    weight += (digit - '0') * scale;
    scale /= 10;
  }
  return weight > 1 ? 0 : weight;
}

// The weight of one Accept-Encoding element ("gzip;q=0.5"): 1 without q, 0 when unreadable.
double weightOf(std::string_view parameters) {
  while (!parameters.empty()) {
    std::size_t semicolon = parameters.find(';');
    std::string_view parameter = trimmed(parameters.substr(0, semicolon));
    parameters = semicolon == std::string_view::npos ? "" : parameters.substr(semicolon + 1);
    if (parameter.size() < 2 || ascii::toLower(parameter.substr(0, 2)) != "q=") continue;
    return qValue(trimmed(parameter.substr(2)));
  }
  return 1;
}

// The weight the value gives gzip, if it names gzip or "*".
std::optional<double> gzipWeight(std::string_view value) {
  std::optional<double> found;
  while (!value.empty()) {
    std::size_t comma = value.find(',');
    std::string_view element = value.substr(0, comma);
    value = comma == std::string_view::npos ? "" : value.substr(comma + 1);
    std::size_t semicolon = element.find(';');
    std::string coding = ascii::toLower(trimmed(element.substr(0, semicolon)));
    std::string_view parameters =
        semicolon == std::string_view::npos ? "" : element.substr(semicolon + 1);
    if (coding == "gzip" || coding == "x-gzip") return weightOf(parameters);
    if (coding == "*") found = weightOf(parameters);
  }
  return found;
}

}  // namespace

struct GzipResponse::Deflater {
  z_stream stream{};
  bool ready = false;

  explicit Deflater(int level) {
    ready = deflateInit2(&stream, level, Z_DEFLATED, kGzipWindowBits, kMemoryLevel,
                         Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~Deflater() {
    if (ready) deflateEnd(&stream);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
};

bool acceptsGzip(const Headers& headers) {
  std::optional<double> weight;
  for (const auto& [name, value] : headers.fields()) {
    if (ascii::toLower(name) != "accept-encoding") continue;
    if (auto found = gzipWeight(value)) weight = found;
  }
  return weight && *weight > 0;
}

GzipResponse::GzipResponse(ResponseWriter& inner, int level) : inner_(inner), level_(level) {}

GzipResponse::~GzipResponse() = default;

void GzipResponse::writeHeader(int status) {
  if (statusChosen_) return;
  statusChosen_ = true;
  status_ = status;
}

void GzipResponse::write(std::string_view data) {
  if (!statusChosen_) writeHeader(200);
  if (data.empty()) return;
  if (plain_) {
    inner_.write(data);
    return;
  }
  if (!compressing_) {
    if (held_.size() + data.size() < kGzipThreshold) {
      held_.append(data);
      return;
    }
    startCompressing();
    if (plain_) {
      inner_.write(held_);
      held_ = std::string();
      inner_.write(data);
      return;
    }
  }
  compress(data, false);
}

std::string GzipResponse::handOver(std::string piece) {
  write(piece);
  piece.clear();
  return piece;
}

// A body the handler already encoded, declared no body (204, 304) or that zlib cannot take on
// goes out plain.
void GzipResponse::startCompressing() {
  Headers& headers = inner_.headers();
  bool bodyless = status_ < 200 || status_ == 204 || status_ == 304;
  if (!bodyless && !headers.get("Content-Encoding")) {
    deflater_ = std::make_unique<Deflater>(level_);
    if (deflater_->ready) {
      compressing_ = true;
      headers.set("Content-Encoding", "gzip");
      headers.remove("Content-Length");  // it counted the plain bytes
      labelUntypedBody(headers, held_);
      inner_.writeHeader(status_);
      std::string start = std::move(held_);
      held_ = std::string();
      compress(start, false);
      return;
    }
    deflater_.reset();
  }
  plain_ = true;
  inner_.writeHeader(status_);
}

void GzipResponse::compress(std::string_view data, bool last) {
  z_stream& stream = deflater_->stream;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  for (;;) {
    if (out_.capacity() < kOutPiece) out_.reserve(kOutPiece);
    std::size_t used = out_.size();
    out_.resize(out_.capacity());
    stream.next_out = reinterpret_cast<Bytef*>(out_.data() + used);
    stream.avail_out = static_cast<uInt>(out_.size() - used);
    int result = deflate(&stream, last ? Z_FINISH : Z_NO_FLUSH);
    out_.resize(out_.size() - stream.avail_out);
    if (out_.size() >= kOutPiece) passOn();
    if (result == Z_STREAM_END || result == Z_STREAM_ERROR) break;
    if (!last && stream.avail_in == 0 && stream.avail_out > 0) break;
  }
  if (last) passOn();
}

void GzipResponse::passOn() {
  if (!out_.empty()) out_ = inner_.handOver(std::move(out_));
}

void GzipResponse::finish() {
  if (!statusChosen_) writeHeader(200);
  if (compressing_) {
    compress({}, true);
    return;
  }
  if (!plain_) {
    inner_.writeHeader(status_);
    inner_.write(held_);
  }
}

Handler gzipWhereAccepted(Handler handler, int level) {
  return [handler = std::move(handler), level](ResponseWriter& response, Request& request) {
    response.headers().add("Vary", "Accept-Encoding");
    if (!acceptsGzip(request.headers())) {
      handler(response, request);
      return;
    }
    GzipResponse compressed(response, level);
    handler(compressed, request);
    compressed.finish();
  };
}

}  // namespace planomat::http
