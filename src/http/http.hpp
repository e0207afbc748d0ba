#pragma once

// The seam between the connection code and the handlers: a request whose body is read only on
// demand, and a response that streams. Kept free of Boost so handlers compile light.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace planomat::http {

// Header fields in order; names compare without regard to ASCII case.
class Headers {
 public:
  std::optional<std::string_view> get(std::string_view name) const;  // first value
  void set(std::string_view name, std::string_view value);           // replaces all values
  void add(std::string_view name, std::string_view value);
  void remove(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

class Request {
 public:
  virtual ~Request() = default;
  virtual std::string_view method() const = 0;  // exactly as sent
  virtual std::string_view target() const = 0;  // the request target as sent: path and query
  virtual const Headers& headers() const = 0;
  // Streams the body to `sink` chunk by chunk, at most once per request; `sink` returns false
  // to stop early (the rest is then dropped). Returns false if the body could not be read.
  virtual bool readBody(const std::function<bool(std::string_view chunk)>& sink) = 0;
  // The client's address ("127.0.0.1", "::1"), empty where there is none.
  virtual std::string remoteAddress() const { return {}; }
};

// Headers go out with the first body bytes, with writeHeader, or when the handler returns. A
// response with a body and no Content-Type is labelled "text/plain; charset=utf-8".
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& headers() = 0;
  virtual void writeHeader(int status) = 0;       // once; later calls are ignored
  virtual void write(std::string_view data) = 0;  // writeHeader(200) first if not yet done
  virtual bool headerWritten() const = 0;
  // Writes `piece` as write() does and gives back a buffer for the next one: empty, with room,
  // so a large body goes out piece by piece without a copy of it or a new buffer for each. A
  // handler that reads the request's body does so before it hands over a piece.
  virtual std::string handOver(std::string piece);
  // Sends the header and everything written so far now, instead of holding it back for a
  // larger piece: for a stream of small events. False once the client is gone.
  virtual bool flush() { return true; }
};

// Runs on the event loop of its connection, so a handler that is about to wait says so first
// (willBlock); one that does not holds up the loop's other connections until the server's watch
// notices, some 20 ms later, and hands the loop over.
using Handler = std::function<void(ResponseWriter&, Request&)>;

// Tells the server that the calling handler is about to wait (a run, a save, a hash, a body or
// a large answer at the client's pace): another thread takes over its event loop, so that other
// requests go on meanwhile. Harmless anywhere else and when said again.
void willBlock();

inline constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

// Labels a response as plain text when its body begins (`bodyStart` not empty) and no
// Content-Type was set; every ResponseWriter applies it as its header goes out.
void labelUntypedBody(Headers& headers, std::string_view bodyStart);

}  // namespace planomat::http
