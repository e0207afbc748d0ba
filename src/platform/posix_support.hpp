#pragma once

// Small helpers of the POSIX sources: error texts from errno, EINTR retries, descriptor
// ownership.

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "base/ascii.hpp"
#include "base/error.hpp"

namespace planomat::platform::posix {

// "no such file or directory": the system's reason in the lower case of the error texts.
inline std::string reason(int error) { return ascii::lowerFirst(std::strerror(error)); }

inline std::unexpected<Error> failErrno(ErrorKind kind, std::string_view operation,
                                        std::string_view subject) {
  int error = errno;
  // A full disk is worth telling apart: what failed for it may work later, once space is freed.
  if (kind == ErrorKind::inputOutput && (error == ENOSPC || error == EDQUOT)) {
    kind = ErrorKind::noSpace;
  }
  return fail(kind, std::string(operation) + " " + std::string(subject) + ": " + reason(error));
}

inline std::unexpected<Error> failErrno(std::string_view operation, std::string_view subject) {
  return failErrno(ErrorKind::inputOutput, operation, subject);
}

template <typename Call>
auto retryOnInterrupt(Call call) {
  decltype(call()) result;
  do {
    result = call();
  } while (result == -1 && errno == EINTR);
  return result;
}

// Owns a file descriptor and closes it when it goes; close() reports the close's own failure.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  ~FileDescriptor() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(release());
  }
  int close() { return fd_ >= 0 ? ::close(release()) : 0; }

 private:
  int fd_ = -1;
};

}  // namespace planomat::platform::posix
