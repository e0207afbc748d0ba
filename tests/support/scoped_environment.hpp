#pragma once

// Environment variables changed for a test and put back exactly as they were afterwards: a
// variable that was unset is unset again, not left empty.

#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "support/environment.hpp"

namespace planomat::testing {

// Saves one variable on construction and restores it on destruction (or earlier, by restore).
class ScopedEnvironment {
 public:
  explicit ScopedEnvironment(std::string name)
      : name_(std::move(name)), saved_(environment(name_)) {}
  ScopedEnvironment(std::string name, const std::string& value)
      : ScopedEnvironment(std::move(name)) {
    set(value);
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
  ~ScopedEnvironment() { restore(); }

  void set(const std::string& value) const { setEnvironment(name_, value); }
  void unset() const { unsetEnvironment(name_); }

  // Back to the value found at construction; may be called more than once.
  void restore() const {
    if (saved_) {
      setEnvironment(name_, *saved_);
    } else {
      unsetEnvironment(name_);
    }
  }

  const std::optional<std::string>& saved() const { return saved_; }

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

// Puts the stand-in interpreter's directory first on PATH, once per test program and never
// undone: run threads of one test may still read PATH while the next test starts.
inline void useStandInInterpreter() {
  static std::once_flag once;
  std::call_once(once, [] {
    setEnvironment("PATH", std::string(PLANOMAT_STANDIN_DIR) + pathListSeparator() +
                               environment("PATH").value_or(""));
  });
}

}  // namespace planomat::testing
