#include "logging/time_text.hpp"

#include <cstdio>
#include <cstdlib>

#include "platform/platform.hpp"

namespace planomat {
namespace {

// The monotonic reading when the process began; "m=+" counts from here.
const std::chrono::steady_clock::time_point processStart = std::chrono::steady_clock::now();

std::string twoDigits(int value) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%02d", value);
  return buffer;
}

std::string fourDigits(int value) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%04d", value);
  return buffer;
}

// ".25" for 250000000 ns, nothing for a whole second.
std::string trimmedFraction(long nanosecond) {
  if (nanosecond == 0) return {};
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, ".%09ld", nanosecond);
  std::string fraction = buffer;
  while (fraction.back() == '0') fraction.pop_back();
  return fraction;
}

std::string date(const platform::LocalTime& local, char separator) {
  return fourDigits(local.year) + separator + twoDigits(local.month) + separator +
         twoDigits(local.day);
}

std::string clockTime(const platform::LocalTime& local) {
  return twoDigits(local.hour) + ":" + twoDigits(local.minute) + ":" + twoDigits(local.second);
}

// "+01:00" with a separator, "+0100" without one.
std::string offset(int utcOffsetSeconds, std::string_view separator) {
  char sign = utcOffsetSeconds < 0 ? '-' : '+';
  int minutes = std::abs(utcOffsetSeconds) / 60;
  return sign + twoDigits(minutes / 60) + std::string(separator) + twoDigits(minutes % 60);
}

// Seconds with exactly nine decimals and a sign, as in "+0.018204300".
std::string monotonicSeconds(Duration sinceStart) {
  char sign = sinceStart < Duration{0} ? '-' : '+';
  auto magnitude = static_cast<unsigned long long>(std::abs(sinceStart.count()));
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%c%llu.%09llu", sign, magnitude / 1'000'000'000ULL,
                magnitude % 1'000'000'000ULL);
  return buffer;
}

}  // namespace

std::string rfc3339(std::chrono::system_clock::time_point wall) {
  platform::LocalTime local = platform::toLocalTime(wall);
  std::string zone = local.utcOffsetSeconds == 0 ? "Z" : offset(local.utcOffsetSeconds, ":");
  return date(local, '-') + "T" + clockTime(local) + trimmedFraction(local.nanosecond) + zone;
}

std::string startTimeText(const TimePoint& time) {
  platform::LocalTime local = platform::toLocalTime(time.wall);
  std::string numericOffset = offset(local.utcOffsetSeconds, "");
  std::string abbreviation =
      local.zoneAbbreviation.empty() ? numericOffset : local.zoneAbbreviation;
  std::string text = date(local, '-') + " " + clockTime(local) + trimmedFraction(local.nanosecond) +
                     " " + numericOffset + " " + abbreviation;
  // A time without a monotonic reading (the zero time) has nothing to show after "m=".
  if (time.mono != std::chrono::steady_clock::time_point{}) {
    text += " m=" + monotonicSeconds(time.mono - processStart);
  }
  return text;
}

std::string logTimestamp(std::chrono::system_clock::time_point wall) {
  platform::LocalTime local = platform::toLocalTime(wall);
  return date(local, '/') + " " + clockTime(local);
}

std::chrono::seconds localUtcOffset(std::chrono::sys_seconds instant) {
  return std::chrono::seconds{platform::toLocalTime(instant).utcOffsetSeconds};
}

}  // namespace planomat
