/*
 * Builds a metrics document in the Prometheus text format by appending to a single string. A
 * family's HELP and TYPE lines come first, then its samples: beginSample writes the name and
 * labels, and the sample overloads add the number and the line feed. LabelSet escapes a value when
 * it is added, so one set can serve many samples without repeating that work. Metric and label
 * names are written as given.
 */
#include "web/prometheus_text.hpp"

#include <charconv>
#include <cmath>

#include "base/utf8.hpp"

namespace planomat {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

void appendLabelValue(std::string& out, std::string_view value) {
  while (!value.empty()) {
    std::size_t length = utf8::decode(value).length;
    if (length == 0) {
      out += kReplacement;
      // Skipping a single byte keeps the loop moving and gives each undecodable byte its own
      // replacement; decoding resumes at the byte after it.
      length = 1;
    } else if (value[0] == '\\') {
      out += "\\\\";
    } else if (value[0] == '"') {
      out += "\\\"";
    } else if (value[0] == '\n') {
      out += "\\n";
    } else {
      out += value.substr(0, length);
    }
    value.remove_prefix(length);
  }
}

// HELP texts escape backslash and line feed only.
void appendHelp(std::string& out, std::string_view help) {
  for (char c : help) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
}

template <typename Number>
void appendNumber(std::string& out, Number value) {
  // Enough for both types in use: the shortest form of a double takes at most 24 characters, a
  // 64-bit count 20. If the conversion failed, nothing would be appended.
  char digits[32];
  auto [end, error] = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, error == std::errc{} ? end : digits);
}

}  // namespace

LabelSet& LabelSet::add(std::string_view name, std::string_view value) {
  if (!text_.empty()) text_ += ',';
  text_.append(name).append("=\"");
  appendLabelValue(text_, value);
  text_ += '"';
  return *this;
}

void PrometheusText::family(std::string_view name, std::string_view type, std::string_view help) {
  text_.append("# HELP ").append(name).append(" ");
  appendHelp(text_, help);
  text_.append("\n# TYPE ").append(name).append(" ").append(type).append("\n");
}

void PrometheusText::beginSample(std::string_view name, const LabelSet& labels,
                                 std::initializer_list<PlainLabel> more) {
  text_.append(name);
  // Braces appear only if there is a label. A set holding task="a" plus a plain result="ok" gives
  // {task="a",result="ok"}; with neither, the value follows the name after a blank.
  bool open = !labels.text().empty() || more.size() > 0;
  if (open) text_ += '{';
  text_.append(labels.text());
  bool first = labels.text().empty();
  for (const PlainLabel& label : more) {
    if (!first) text_ += ',';
    first = false;
    text_.append(label.name).append("=\"").append(label.value).append("\"");
  }
  if (open) text_ += '}';
  text_ += ' ';
}

void PrometheusText::sample(std::string_view name, const LabelSet& labels, double value,
                            std::initializer_list<PlainLabel> more) {
  beginSample(name, labels, more);
  // to_chars would write "inf" and "nan", which is not how the format spells them.
  if (std::isfinite(value)) {
    appendNumber(text_, value);
  } else {
    text_.append(prometheusValue(value));
  }
  text_ += '\n';
}

void PrometheusText::sample(std::string_view name, const LabelSet& labels, std::uint64_t value,
                            std::initializer_list<PlainLabel> more) {
  beginSample(name, labels, more);
  // Written as an integer, so counts above 2^53 keep their last digits, which a double could lose.
  appendNumber(text_, value);
  text_ += '\n';
}

std::string prometheusValue(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  std::string text;
  appendNumber(text, value);
  return text;
}

}  // namespace planomat
