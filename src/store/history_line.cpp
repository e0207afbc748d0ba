#include "store/history_line.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <charconv>
#include <memory>

#include "base/json_string.hpp"

namespace planomat {
namespace {

namespace json = boost::json;
using std::chrono::system_clock;

// A run of exactly `count` digits at `at`, or none.
std::optional<int> digits(std::string_view text, std::size_t at, std::size_t count) {
  if (at + count > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

bool charAt(std::string_view text, std::size_t at, char expected) {
  return at < text.size() && text[at] == expected;
}

// ".25" -> 250000000 ns; the position moves past the fraction. One to nine digits.
std::optional<long> fraction(std::string_view text, std::size_t& at) {
  if (!charAt(text, at, '.')) return 0;
  std::size_t start = ++at;
  long nanoseconds = 0;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - start < 9) {
    nanoseconds = nanoseconds * 10 + (text[at++] - '0');
  }
  std::size_t count = at - start;
  if (count == 0) return std::nullopt;
  for (std::size_t i = count; i < 9; ++i) nanoseconds *= 10;
  return nanoseconds;
}

// "Z" -> 0, "+01:30" -> 5400 seconds; must end the text.
std::optional<int> zoneOffset(std::string_view text, std::size_t at) {
  if (charAt(text, at, 'Z')) return at + 1 == text.size() ? std::optional<int>(0) : std::nullopt;
  if (!charAt(text, at, '+') && !charAt(text, at, '-')) return std::nullopt;
  auto hours = digits(text, at + 1, 2);
  auto minutes = digits(text, at + 4, 2);
  if (!hours || !charAt(text, at + 3, ':') || !minutes || at + 6 != text.size()) {
    return std::nullopt;
  }
  if (*hours > 23 || *minutes > 59) return std::nullopt;
  int seconds = (*hours * 60 + *minutes) * 60;
  return text[at] == '-' ? -seconds : seconds;
}

std::optional<TimePoint> restoredTime(std::string_view text) {
  auto wall = parseRfc3339(text);
  if (!wall) return std::nullopt;
  TimePoint now = TimePoint::now();
  // The same distance into the past on the monotonic clock as on the wall clock.
  return TimePoint{
      *wall,
      now.mono - std::chrono::duration_cast<std::chrono::steady_clock::duration>(now.wall - *wall)};
}

const json::string* stringField(const json::object& object, std::string_view key) {
  const json::value* value = object.if_contains(key);
  return value ? value->if_string() : nullptr;
}

const bool* boolField(const json::object& object, std::string_view key) {
  const json::value* value = object.if_contains(key);
  return value ? value->if_bool() : nullptr;
}

}  // namespace

std::optional<system_clock::time_point> parseRfc3339(std::string_view text) {
  auto year = digits(text, 0, 4);
  auto month = digits(text, 5, 2);
  auto day = digits(text, 8, 2);
  auto hour = digits(text, 11, 2);
  auto minute = digits(text, 14, 2);
  auto second = digits(text, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second || !charAt(text, 4, '-') ||
      !charAt(text, 7, '-') || !charAt(text, 10, 'T') || !charAt(text, 13, ':') ||
      !charAt(text, 16, ':')) {
    return std::nullopt;
  }
  std::size_t at = 19;
  auto nanoseconds = fraction(text, at);
  if (!nanoseconds) return std::nullopt;
  auto offset = zoneOffset(text, at);
  if (!offset) return std::nullopt;
  std::chrono::year_month_day date{std::chrono::year(*year),
                                   std::chrono::month(static_cast<unsigned>(*month)),
                                   std::chrono::day(static_cast<unsigned>(*day))};
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  using namespace std::chrono;
  auto local = sys_days(date).time_since_epoch() + hours(*hour) + minutes(*minute) +
               seconds(*second) + std::chrono::nanoseconds(*nanoseconds);
  return system_clock::time_point(
      duration_cast<system_clock::duration>(local - std::chrono::seconds(*offset)));
}

std::string historyLine(const RunEntry& entry) {
  std::string line = "{\"time\":";
  appendJsonString(line, rfc3339(entry.Time.wall));
  line += entry.manual() ? ",\"manual\":true" : ",\"manual\":false";
  line += entry.success() ? ",\"success\":true" : ",\"success\":false";
  line += ",\"duration\":" + std::to_string(entry.Duration.count());
  line += ",\"output\":";
  if (const std::string* form = entry.Output.documentForm()) {
    line += *form;
  } else {
    appendJsonString(line, entry.Output ? std::string_view(*entry.Output) : std::string_view());
  }
  line += "}\n";
  return line;
}

std::optional<RunEntry> parseHistoryLine(std::string_view line) {
  json::error_code error;
  json::value value = json::parse(line, error);
  if (error || !value.is_object()) return std::nullopt;
  const json::object& object = value.get_object();
  const json::string* time = stringField(object, "time");
  const bool* manual = boolField(object, "manual");
  const bool* success = boolField(object, "success");
  const json::value* duration = object.if_contains("duration");
  const json::string* output = stringField(object, "output");
  if (object.size() != 5 || !time || !manual || !success || !duration || !output ||
      !duration->is_int64()) {
    return std::nullopt;
  }
  auto started = restoredTime(*time);
  if (!started) return std::nullopt;
  // The line keeps only the two flags; a failure read back counts as an error.
  RunEntry entry =
      makeRunEntry(*started, *manual ? Trigger::manual : Trigger::scheduled,
                   *success ? RunOutcome::success : RunOutcome::error,
                   Duration(duration->get_int64()), std::string(output->data(), output->size()));
  entry.Attempt = attemptInOutput(*entry.Output);
  // Read back, the entry joins a history: in the form its fetches copy.
  entry.Output = entry.Output.inDocumentForm();
  return entry;
}

}  // namespace planomat
