#pragma once

// Small helpers of the Windows sources: error texts from GetLastError, handle ownership.

#include <windows.h>

#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "platform/windows_text.hpp"

namespace planomat::platform::windows {

inline std::unexpected<Error> failLast(ErrorKind kind, std::string_view operation,
                                       std::string_view subject) {
  DWORD error = ::GetLastError();
  // A full disk is worth telling apart: what failed for it may work later, once space is freed.
  if (kind == ErrorKind::inputOutput &&
      (error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL)) {
    kind = ErrorKind::noSpace;
  }
  return fail(kind,
              std::string(operation) + " " + std::string(subject) + ": " + systemReason(error));
}

inline std::unexpected<Error> failLast(std::string_view operation, std::string_view subject) {
  return failLast(ErrorKind::inputOutput, operation, subject);
}

// Owns one kernel handle and closes it on every path.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE handle) : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  ~Handle() { reset(); }
  Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  // Closes now and reports whether the close succeeded.
  bool close() { return handle_ == nullptr || ::CloseHandle(std::exchange(handle_, nullptr)); }
  void reset() { close(); }

 private:
  HANDLE handle_ = nullptr;
};

}  // namespace planomat::platform::windows
