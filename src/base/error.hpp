#pragma once

#include <expected>
#include <string>
#include <utility>

namespace planomat {

// What sort of failure an error is, for callers that act on it; the message stays the text
// that is shown or logged, and no caller looks into it.
enum class ErrorKind {
  unspecified,  // the failure was given no kind
  notFound,     // what was asked for does not exist or could not be opened
  faulty,       // the input is malformed, too large or not of the sort expected
  inputOutput,  // reading, writing or another operation of the system failed
  busy,         // what was asked for is in use right now
  noSpace,      // the storage device or the user's quota is full
};

// An operation's failure, carried as a value between modules; `message` is the text shown or
// logged.
struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::unspecified;
};

// std::expected whose value must not be dropped unread: every function that returns one is
// [[nodiscard]] without saying so, including those still to be written.
template <typename T = void>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(std::expected<T, Error> other) : std::expected<T, Error>(std::move(other)) {}
};

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error{std::move(message)});
}

inline std::unexpected<Error> fail(ErrorKind kind, std::string message) {
  return std::unexpected(Error{std::move(message), kind});
}

}  // namespace planomat
