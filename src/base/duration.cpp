#include "base/duration.hpp"

#include <cstdint>
#include <optional>
#include <utility>

namespace planomat {
namespace {

constexpr std::uint64_t kMagnitudeLimit = std::uint64_t{1} << 63;  // |-2^63|, the largest magnitude

bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::optional<std::uint64_t> unitNanoseconds(std::string_view unit) {
  static constexpr std::pair<std::string_view, std::uint64_t> kUnits[] = {
      {"ns", 1},          {"us", 1'000},        {"\u00b5s", 1'000},  // micro sign
      {"\u03bcs", 1'000},                                            // Greek small letter mu
      {"ms", 1'000'000},  {"s", 1'000'000'000}, {"m", 60'000'000'000}, {"h", 3'600'000'000'000},
  };
  for (const auto& [name, nanoseconds] : kUnits) {
    if (name == unit) return nanoseconds;
  }
  return std::nullopt;
}

// The leading digits as an integer; nullopt when they exceed 2^63.
std::optional<std::uint64_t> consumeWholePart(std::string_view& text) {
  std::uint64_t value = 0;
  while (!text.empty() && isDigit(text.front())) {
    if (value > kMagnitudeLimit / 10) return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(text.front() - '0');
    if (value > kMagnitudeLimit) return std::nullopt;
    text.remove_prefix(1);
  }
  return value;
}

struct Fraction {
  std::uint64_t digits = 0;
  double scale = 1;
};

// The leading digits after the point; digits beyond 64-bit precision are skipped, not an error.
Fraction consumeFraction(std::string_view& text) {
  Fraction fraction;
  bool saturated = false;
  while (!text.empty() && isDigit(text.front())) {
    auto digit = static_cast<std::uint64_t>(text.front() - '0');
    text.remove_prefix(1);
    if (saturated) continue;
    if (fraction.digits > (kMagnitudeLimit - 1) / 10 ||
        fraction.digits * 10 + digit > kMagnitudeLimit) {
      saturated = true;
      continue;
    }
    fraction.digits = fraction.digits * 10 + digit;
    fraction.scale *= 10;
  }
  return fraction;
}

std::string_view consumeUnit(std::string_view& text) {
  std::size_t length = 0;
  while (length < text.size() && !isDigit(text[length]) && text[length] != '.') ++length;
  std::string_view unit = text.substr(0, length);
  text.remove_prefix(length);
  return unit;
}

// One number-and-unit group as a magnitude in nanoseconds; nullopt when invalid or above 2^63.
std::optional<std::uint64_t> consumeGroup(std::string_view& text) {
  if (!isDigit(text.front()) && text.front() != '.') return std::nullopt;
  std::size_t before = text.size();
  auto whole = consumeWholePart(text);
  if (!whole) return std::nullopt;
  bool hasWholeDigits = text.size() != before;

  Fraction fraction;
  bool hasFractionDigits = false;
  if (!text.empty() && text.front() == '.') {
    text.remove_prefix(1);
    std::size_t afterPoint = text.size();
    fraction = consumeFraction(text);
    hasFractionDigits = text.size() != afterPoint;
  }
  if (!hasWholeDigits && !hasFractionDigits) return std::nullopt;

  auto unit = unitNanoseconds(consumeUnit(text));
  if (!unit) return std::nullopt;
  if (*whole > kMagnitudeLimit / *unit) return std::nullopt;
  std::uint64_t value = *whole * *unit;
  if (fraction.digits > 0) {
    // Double precision keeps fractions of an hour exact to the nanosecond.
    value += static_cast<std::uint64_t>(static_cast<double>(fraction.digits) *
                                        (static_cast<double>(*unit) / fraction.scale));
    if (value > kMagnitudeLimit) return std::nullopt;
  }
  return value;
}

}  // namespace

std::optional<Duration> parseDuration(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text == "0") return Duration{0};
  if (text.empty()) return std::nullopt;

  std::uint64_t magnitude = 0;
  while (!text.empty()) {
    auto group = consumeGroup(text);
    if (!group || *group > kMagnitudeLimit - magnitude) return std::nullopt;
    magnitude += *group;
  }
  if (negative) {
    // Two's complement negation: a magnitude of exactly 2^63 becomes the lowest value.
    return Duration{static_cast<std::int64_t>(std::uint64_t{0} - magnitude)};
  }
  if (magnitude > kMagnitudeLimit - 1) return std::nullopt;
  return Duration{static_cast<std::int64_t>(magnitude)};
}

Duration parseDurationOrZero(std::string_view text) {
  if (text.empty()) return Duration{0};
  return parseDuration(text).value_or(Duration{0});
}

}  // namespace planomat
