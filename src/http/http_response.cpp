#include "http/http_response.hpp"

#include <array>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <limits>
#include <memory>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/status.hpp>

#include "base/ascii.hpp"

namespace planomat::http {
namespace {

namespace asio = boost::asio;

// A year, the lowest that browsers' preload lists accept; subdomains are not the service's to
// speak for.
constexpr const char* kStrictTransportSecurity = "max-age=31536000";

std::string statusLine(int version, int status) {
  auto reason =
      boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  std::string text = version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  text += std::to_string(status);
  text += ' ';
  // A code Beast has no name for, such as 299, gives "status code 299".
  text +=
      reason == "<unknown-status>" ? "status code " + std::to_string(status) : std::string(reason);
  text += "\r\n";
  return text;
}

std::string serialise(int version, int status, const Headers& headers) {
  std::string text = statusLine(version, status);
  for (const auto& [name, value] : headers.fields()) {
    text.append(name).append(": ").append(value).append("\r\n");
  }
  text += "\r\n";
  return text;
}

// What a chunked body holds back at most for its final chunk.
constexpr std::size_t kTailSize = 8 * 1024;

std::optional<std::uint64_t> parseLength(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be digits that fit 64 bits: "12" gives 12, while "12x", "-1" and an empty
  // text give nothing.
  if (error != std::errc{} || end != text.data() + text.size() || text.empty()) return {};
  return value;
}

bool saysClose(const Headers& headers) {
  auto value = headers.get("Connection");
  if (!value) return false;
  return ascii::toLower(*value).find("close") != std::string::npos;
}

}  // namespace

namespace {

std::string dateText(std::chrono::sys_seconds now) {
  using namespace std::chrono;
  constexpr std::array<const char*, 7> kDays{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  constexpr std::array<const char*, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  auto day = floor<days>(now);
  year_month_day date{day};
  hh_mm_ss time{now - day};
  std::array<char, 40> text{};
  std::snprintf(text.data(), text.size(), "%s, %02u %s %04d %02ld:%02ld:%02lld GMT",
                kDays[weekday{day}.c_encoding()], static_cast<unsigned>(date.day()),
                kMonths[static_cast<unsigned>(date.month()) - 1], static_cast<int>(date.year()),
                static_cast<long>(time.hours().count()), static_cast<long>(time.minutes().count()),
                static_cast<long long>(time.seconds().count()));
  return text.data();
}

}  // namespace

// Formatted once a second per thread: every response carries it.
std::string httpDate() {
  thread_local std::chrono::sys_seconds formattedAt{};
  thread_local std::string formatted;
  auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  if (now != formattedAt || formatted.empty()) {
    formatted = dateText(now);
    formattedAt = now;
  }
  return formatted;
}

std::string connectionErrorResponse(int status, std::string_view text) {
  Headers headers;
  headers.set("Content-Type", kPlainText);
  headers.set("Connection", "close");
  headers.set("Content-Length", std::to_string(text.size()));
  std::string response = serialise(11, status, headers);
  response += text;
  return response;
}

ConnectionResponse::ConnectionResponse(platform::ConnectionStream& stream, Exchange exchange)
    : stream_(stream), exchange_(std::move(exchange)) {}

void ConnectionResponse::writeHeader(int status) {
  // The first status wins; finish() and write() rely on this to supply 200 only as a default.
  if (statusChosen_) return;
  statusChosen_ = true;
  status_ = status >= 100 && status <= 999 ? status : 500;
  // A copy, so headers the handler changes from here on do not reach the client.
  sent_ = headers_;
  if (auto length = sent_.get("Content-Length")) {
    declaredLength_ = parseLength(*length);
    // A length that cannot be read is dropped, and frameBody() picks the framing as if none was
    // given.
    if (!declaredLength_) sent_.remove("Content-Length");
  }
}

void ConnectionResponse::write(std::string_view data) {
  if (!statusChosen_) writeHeader(200);
  if (!bodyAllowed() || data.empty()) return;
  if (headerSent_) {
    sendBody(data);
    return;
  }
  if (held_.size() + data.size() <= kResponseBufferSize) {
    held_.append(data);
    return;
  }
  // The header goes first because it decides whether the body is chunked. With 20 KiB held and 20
  // KiB arriving, the 40 KiB pass the 32 KiB limit, so both go out, as two pieces.
  sendHeader(false, held_.empty() ? data : held_);
  sendBody(held_);
  held_.clear();
  sendBody(data);
}

bool ConnectionResponse::flush() {
  if (!statusChosen_) writeHeader(200);
  if (!headerSent_) {
    sendHeader(false, held_);
    sendBody(held_);
    held_.clear();
  }
  if (chunked_ && !tail_.empty()) {
    send(frame(tail_));
    tail_.clear();
  }
  return !failed_;
}

void ConnectionResponse::finish() {
  writeHeader(200);
  if (!headerSent_) sendHeader(true, held_);
  if (chunked_) {
    if (tail_.empty()) {
      send({"0\r\n\r\n"});
    } else {
      Buffers last = frame(tail_);
      last[2] = asio::buffer("\r\n0\r\n\r\n", 7);
      last[3] = asio::const_buffer();
      send(last);
    }
  }
  if (declaredLength_ && bodySent_ < *declaredLength_ && bodyAllowed() && !exchange_.head) {
    closeConnection_ = true;  // the client waits for bytes that never come
  }
}

bool ConnectionResponse::bodyAllowed() const {
  // 1xx, 204 and 304 responses carry no body, whatever the handler writes.
  return status_ >= 200 && status_ != 204 && status_ != 304;
}

void ConnectionResponse::sendHeader(bool complete, std::string_view bodyStart) {
  headerSent_ = true;
  labelUntypedBody(sent_, bodyStart);
  frameBody(complete);
  if (!sent_.get("Date")) sent_.set("Date", httpDate());
  if (exchange_.secure && !sent_.get("Strict-Transport-Security"))
    sent_.set("Strict-Transport-Security", kStrictTransportSecurity);
  decideConnection();
  std::string header = serialise(exchange_.version, status_, sent_);
  if (complete) {
    send({header, admit(held_)});
    held_.clear();
  } else {
    send({header});
  }
}

// A body known whole gets its length; a streamed one is chunked, or ends with the connection.
void ConnectionResponse::frameBody(bool complete) {
  if (!bodyAllowed()) {
    sent_.remove("Content-Length");
    declaredLength_.reset();
    return;
  }
  if (declaredLength_) return;
  if (complete) {
    // A HEAD handler that wrote nothing has not shown its body's size, so no length of 0 is
    // claimed.
    if (!exchange_.head || !held_.empty())
      sent_.set("Content-Length", std::to_string(held_.size()));
    return;
  }
  if (exchange_.head) return;
  if (exchange_.version == 11) {
    sent_.set("Transfer-Encoding", "chunked");
    chunked_ = true;
  } else {
    closeConnection_ = true;
  }
}

void ConnectionResponse::decideConnection() {
  if (!exchange_.clientKeepsAlive || saysClose(sent_)) closeConnection_ = true;
  if (exchange_.closeAfterwards && exchange_.closeAfterwards()) closeConnection_ = true;
  // The client can find the end of the response without the connection closing.
  bool framed = sent_.get("Content-Length") || chunked_ || exchange_.head || !bodyAllowed();
  if (exchange_.version == 10 && !framed) closeConnection_ = true;
  if (closeConnection_) {
    // Reuse is the default in HTTP/1.1, so only closing is announced; in 1.0 it is the other way
    // round.
    if (exchange_.version == 11 && !saysClose(sent_)) sent_.set("Connection", "close");
  } else if (exchange_.version == 10) {
    sent_.set("Connection", "keep-alive");
  }
}

void ConnectionResponse::sendBody(std::string_view data) {
  data = admit(data);
  if (data.empty()) return;
  if (!chunked_) {
    send(frame(data));
    return;
  }
  if (tail_.size() + data.size() <= kTailSize) {
    tail_.append(data);
    return;
  }
  std::size_t kept = std::min(data.size(), kTailSize);
  send(frame(tail_, data.substr(0, data.size() - kept)));
  tail_.assign(data.substr(data.size() - kept));
}

// `data` without the last bytes, which are kept as the tail (now empty) instead.
std::string_view ConnectionResponse::keepTail(std::string_view data) {
  std::size_t kept = std::min(data.size(), kTailSize);
  tail_.assign(data.substr(data.size() - kept));
  return data.substr(0, data.size() - kept);
}

// The buffers that carry `first` and `second` as the body's next bytes: as they are, or as one
// chunk (none when both are empty).
ConnectionResponse::Buffers ConnectionResponse::frame(std::string_view first,
                                                      std::string_view second) {
  if (!chunked_) return {asio::buffer(first.data(), first.size())};
  std::size_t size = first.size() + second.size();
  if (size == 0) return {};
  auto end =
      std::to_chars(chunkSize_.data(), chunkSize_.data() + chunkSize_.size() - 2, size, 16).ptr;
  *end++ = '\r';
  *end++ = '\n';
  return {asio::buffer(chunkSize_.data(), static_cast<std::size_t>(end - chunkSize_.data())),
          asio::buffer(first.data(), first.size()), asio::buffer(second.data(), second.size()),
          asio::buffer("\r\n", 2)};
}

// The part of `data` that goes on the wire: none for HEAD, at most the declared length.
std::string_view ConnectionResponse::admit(std::string_view data) {
  if (exchange_.head || !bodyAllowed()) return {};
  if (declaredLength_) {
    // bodySent_ never passes the declared length, so this cannot wrap: with 10 declared and 8
    // sent, a piece of 5 is cut to 2.
    auto room = *declaredLength_ - bodySent_;
    if (data.size() > room) data = data.substr(0, static_cast<std::size_t>(room));
  }
  bodySent_ += data.size();
  return data;
}

void ConnectionResponse::send(std::initializer_list<std::string_view> pieces) {
  Buffers buffers{};  // unused ones stay empty
  std::size_t count = 0;
  for (auto piece : pieces) buffers[count++] = asio::buffer(piece.data(), piece.size());
  send(buffers);
}

void ConnectionResponse::send(const Buffers& buffers) {
  if (failed_) return;
  boost::system::error_code error;
  stream_.writeAll(buffers, error);
  if (error) failed_ = true;  // the handler keeps running; the connection closes afterwards
}

}  // namespace planomat::http
