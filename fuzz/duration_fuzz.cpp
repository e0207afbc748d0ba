// The duration parser on any text: no crash, no undefined behaviour, and a sign that only
// changes the sign of the result.

#include <cstdint>
#include <limits>
#include <string>

#include "base/duration.hpp"
#include "fuzz_check.hpp"

using planomat::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  planomat::Duration value = planomat::parseDurationOrZero(text);
  if (text.starts_with('-') || text.starts_with('+')) return 0;

  check(planomat::parseDurationOrZero("+" + text) == value, "a plus sign changes nothing");
  planomat::Duration negated = planomat::parseDurationOrZero("-" + text);
  if (value.count() != 0) {
    check(negated.count() == -value.count(), "a minus sign negates");
  } else {
    // Only a magnitude of exactly 2^63 fits when negative but not when positive.
    check(negated.count() == 0 || negated.count() == std::numeric_limits<std::int64_t>::min(),
          "a minus sign turns no other rejected or zero text into a value");
  }
  return 0;
}
