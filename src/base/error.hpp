#pragma once

#include <expected>
#include <string>
#include <utility>

namespace planomat {

// An operation's failure, carried as a value between modules; `message` is the text shown or
// logged.
struct Error {
  std::string message;
};

template <typename T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error{std::move(message)});
}

}  // namespace planomat
