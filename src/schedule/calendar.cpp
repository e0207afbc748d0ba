#include "schedule/calendar.hpp"

#include <array>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/ascii.hpp"

namespace planomat {
namespace {

constexpr std::array<std::string_view, 12> kMonthNames = {"jan", "feb", "mar", "apr", "may", "jun",
                                                          "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr std::array<std::string_view, 7> kWeekdayNames = {"sun", "mon", "tue", "wed",
                                                           "thu", "fri", "sat"};

// What one field accepts: its value range and, for month and weekday, the names of the values
// from `low` on.
struct FieldRule {
  std::string_view name;
  int low;
  int high;
  std::span<const std::string_view> names;
};

constexpr FieldRule kMinute{"minute", 0, 59, {}};
constexpr FieldRule kHour{"hour", 0, 23, {}};
constexpr FieldRule kMonthDay{"day-of-month", 1, 31, {}};
constexpr FieldRule kMonth{"month", 1, 12, kMonthNames};
constexpr FieldRule kWeekday{"day-of-week", 0, 7, kWeekdayNames};  // 7 is Sunday again

struct Macro {
  std::string_view name;
  std::string_view expression;
};

constexpr Macro kMacros[] = {
    {"@hourly", "0 * * * *"},   {"@daily", "0 0 * * *"},   {"@midnight", "0 0 * * *"},
    {"@weekly", "0 0 * * 0"},   {"@monthly", "0 0 1 * *"}, {"@yearly", "0 0 1 1 *"},
    {"@annually", "0 0 1 1 *"},
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::unexpected<Error> fieldError(const FieldRule& rule, std::string_view what) {
  return fail(std::string(rule.name) + " field: " + std::string(what));
}

std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  while (true) {
    std::size_t end = text.find(separator);
    parts.push_back(text.substr(0, end));
    if (end == std::string_view::npos) return parts;
    text.remove_prefix(end + 1);
  }
}

// Fields separated by runs of blanks and tabs; blanks around the whole text are ignored.
std::vector<std::string_view> splitFields(std::string_view text) {
  std::vector<std::string_view> fields;
  text = ascii::trimBlanks(text);
  while (!text.empty()) {
    std::size_t end = 0;
    while (end < text.size() && !ascii::isBlank(text[end])) ++end;
    fields.push_back(text.substr(0, end));
    text = ascii::trimBlanks(text.substr(end));
  }
  return fields;
}

// Decimal digits only; a long run of them is out of every range, not an overflow.
std::optional<int> number(std::string_view text) {
  if (text.empty() || text.size() > 3) return std::nullopt;
  int value = 0;
  for (char c : text) {
    if (!isDigit(c)) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

Result<int> value(std::string_view text, const FieldRule& rule) {
  std::optional<int> parsed = number(text);
  for (std::size_t i = 0; !parsed && i < rule.names.size(); ++i) {
    if (ascii::equalsIgnoringCase(text, rule.names[i])) parsed = rule.low + static_cast<int>(i);
  }
  if (!parsed) return fieldError(rule, quoted(text) + " is not a number or name");
  if (*parsed < rule.low || *parsed > rule.high) {
    return fieldError(rule, quoted(text) + " is out of range " + std::to_string(rule.low) + "-" +
                                std::to_string(rule.high));
  }
  return *parsed;
}

struct Range {
  int first;
  int last;
};

// "*", "n" or "n-m".
Result<Range> range(std::string_view text, const FieldRule& rule) {
  if (text == "*") return Range{rule.low, rule.high};
  std::size_t dash = text.find('-');
  Result<int> first = value(text.substr(0, dash), rule);
  if (!first) return std::unexpected(first.error());
  if (dash == std::string_view::npos) return Range{*first, *first};
  Result<int> last = value(text.substr(dash + 1), rule);
  if (!last) return std::unexpected(last.error());
  if (*last < *first) return fieldError(rule, "range " + quoted(text) + " runs backwards");
  return Range{*first, *last};
}

// One list item: a range, optionally with "/step"; a step needs "*" or a range before it.
Result<std::uint64_t> item(std::string_view text, const FieldRule& rule) {
  std::size_t slash = text.find('/');
  std::string_view base = text.substr(0, slash);
  Result<Range> span = range(base, rule);
  if (!span) return std::unexpected(span.error());
  int step = 1;
  if (slash != std::string_view::npos) {
    if (base != "*" && base.find('-') == std::string_view::npos) {
      return fieldError(rule, "a step needs \"*\" or a range before it: " + quoted(text));
    }
    std::optional<int> parsed = number(text.substr(slash + 1));
    if (!parsed || *parsed < 1 || *parsed > rule.high - rule.low + 1) {
      return fieldError(rule, "bad step in " + quoted(text));
    }
    step = *parsed;
  }
  std::uint64_t bits = 0;
  for (int v = span->first; v <= span->last; v += step) bits |= std::uint64_t{1} << v;
  return bits;
}

// The values a field allows, one bit each.
Result<std::uint64_t> field(std::string_view text, const FieldRule& rule) {
  std::uint64_t bits = 0;
  for (std::string_view part : split(text, ',')) {
    if (part.empty()) return fieldError(rule, "empty list item in " + quoted(text));
    Result<std::uint64_t> allowed = item(part, rule);
    if (!allowed) return allowed;
    bits |= *allowed;
  }
  return bits;
}

int longestMonth(int month) {
  static constexpr int kDays[] = {0, 31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return kDays[month];
}

// With both day fields restricted the weekday alone finds days; otherwise some chosen day of
// the month must exist in some chosen month (29 February counts: it comes every few years).
bool canMatch(const CalendarSchedule& s) {
  if (!s.monthDayStar && !s.weekdayStar) return true;
  for (int month = 1; month <= 12; ++month) {
    if ((s.months >> month & 1) == 0) continue;
    for (int day = 1; day <= longestMonth(month); ++day) {
      if (s.monthDays >> day & 1) return true;
    }
  }
  return false;
}

Result<CalendarSchedule> fiveFields(const std::vector<std::string_view>& fields) {
  if (fields.size() != 5) {
    return fail("a calendar schedule has five fields, not " + std::to_string(fields.size()));
  }
  CalendarSchedule schedule;
  const FieldRule* rules[] = {&kMinute, &kHour, &kMonthDay, &kMonth, &kWeekday};
  std::uint64_t bits[5] = {};
  for (std::size_t i = 0; i < 5; ++i) {
    Result<std::uint64_t> allowed = field(fields[i], *rules[i]);
    if (!allowed) return std::unexpected(allowed.error());
    bits[i] = *allowed;
  }
  schedule.minutes = bits[0];
  schedule.hours = static_cast<std::uint32_t>(bits[1]);
  schedule.monthDays = static_cast<std::uint32_t>(bits[2]);
  schedule.months = static_cast<std::uint16_t>(bits[3]);
  // Sunday may be written 0 or 7.
  schedule.weekdays = static_cast<std::uint8_t>((bits[4] | bits[4] >> 7) & 0x7f);
  schedule.monthDayStar = fields[2].starts_with('*');
  schedule.weekdayStar = fields[4].starts_with('*');
  if (!canMatch(schedule)) return fail("the calendar schedule never matches a day");
  return schedule;
}

}  // namespace

Result<CalendarSchedule> parseCalendar(std::string_view text) {
  std::vector<std::string_view> fields = splitFields(text);
  if (fields.size() == 1 && fields.front().starts_with('@')) {
    for (const Macro& macro : kMacros) {
      if (ascii::equalsIgnoringCase(fields.front(), macro.name)) {
        return fiveFields(splitFields(macro.expression));
      }
    }
    return fail("unknown calendar macro " + quoted(fields.front()));
  }
  return fiveFields(fields);
}

}  // namespace planomat
