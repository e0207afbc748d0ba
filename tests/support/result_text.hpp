#pragma once

#include <string>

#include "base/error.hpp"

namespace planomat::testing {

inline constexpr const char* kSucceeded = "(succeeded)";

// The error message of a failed result, or kSucceeded, so a table can compare either outcome.
template <typename T>
std::string errorText(const Result<T>& outcome) {
  return outcome ? std::string(kSucceeded) : outcome.error().message;
}

}  // namespace planomat::testing
