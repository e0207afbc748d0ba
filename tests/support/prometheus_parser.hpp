/*
 * Turns the text into a document in one pass over its lines, then checks the histograms at the
 * end. For each line a LineReader walks a cursor over the characters, and parsePrometheusText
 * decides from the first of them whether it is a HELP, TYPE or plain comment or a sample. Types
 * learned from TYPE lines steer where later samples go, so a TYPE must stand before the samples it
 * governs. The first fault ends the parse with a message, and no partial document is returned. On
 * success the caller queries the result through PrometheusDocument's lookups.
 */
#pragma once

// A strict reader of the Prometheus text format, version 0.0.4, for tests: it refuses what a
// scraper would refuse or misread (bad names, bad escapes, a family split in two, a series
// written twice, histogram buckets out of order or not cumulative) and gives the samples back.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/utf8.hpp"

namespace planomat::testing {

using PrometheusLabels = std::map<std::string, std::string>;

// The name stays as written, suffix included: a sample x_bucket of histogram x is filed in family
// x but still looked up as x_bucket, with le among its labels.
struct PrometheusSample {
  std::string name;
  PrometheusLabels labels;
  double value = 0;
};

struct PrometheusFamily {
  std::string name;
  std::string type;  // counter, gauge, histogram, summary or untyped
  std::string help;
  std::vector<PrometheusSample> samples;
};

struct PrometheusDocument {
  std::vector<PrometheusFamily> families;

  // The pointer leads into this document's vector, so it holds only while the document lives and
  // its families are not changed.
  const PrometheusFamily* family(std::string_view name) const {
    for (const auto& family : families) {
      if (family.name == name) return &family;
    }
    return nullptr;
  }

  // The value of the sample with exactly this name and these labels.
  std::optional<double> value(std::string_view name, const PrometheusLabels& labels = {}) const {
    for (const auto& family : families) {
      for (const auto& sample : family.samples) {
        // Labels are compared as text and as a whole set: le="1" does not match le="1.0", and a
        // lookup without labels finds only a sample that has none.
        if (sample.name == name && sample.labels == labels) return sample.value;
      }
    }
    return std::nullopt;
  }

  // Every sample of this name, in document order.
  std::vector<PrometheusSample> samples(std::string_view name) const {
    std::vector<PrometheusSample> found;
    for (const auto& family : families) {
      for (const auto& sample : family.samples) {
        if (sample.name == name) found.push_back(sample);
      }
    }
    return found;
  }
};

namespace prometheus_detail {

// Colons are allowed in metric names but not in label names, hence the flag.
inline bool isNameStart(char c, bool colonAllowed) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (colonAllowed && c == ':');
}

inline bool isNameChar(char c, bool colonAllowed) {
  return isNameStart(c, colonAllowed) || (c >= '0' && c <= '9');
}

inline bool validUtf8(std::string_view text) {
  while (!text.empty()) {
    std::size_t length = utf8::decode(text).length;
    // A length of 0 marks a malformed sequence; going on with it would remove nothing and loop
    // forever.
    if (length == 0) return false;
    text.remove_prefix(length);
  }
  return true;
}

// A float as Go's ParseFloat takes it, plus the format's +Inf, -Inf and NaN.
inline std::optional<double> parseValue(std::string_view text) {
  if (text == "+Inf" || text == "Inf") return HUGE_VAL;
  if (text == "-Inf") return -HUGE_VAL;
  if (text == "NaN") return std::nan("");
  std::size_t at = 0;
  // Moves past a run of digits and tells how many there were, so that callers can refuse an empty
  // run.
  auto digits = [&] {
    std::size_t begin = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    return at - begin;
  };
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
  std::size_t whole = digits();
  std::size_t fraction = 0;
  if (at < text.size() && text[at] == '.') {
    ++at;
    fraction = digits();
  }
  // Digits on one side of the point are enough: "5." and ".5" pass, while "." and "+" do not.
  if (whole + fraction == 0) return std::nullopt;
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
    if (digits() == 0) return std::nullopt;
  }
  if (at != text.size()) return std::nullopt;
  // The shape is checked by hand first because stod alone would also take leading blanks,
  // hexadecimal and trailing text.
  return std::stod(std::string(text));
}

// A cursor over one line, which it views without owning. At the end peek gives '\0', so the loops
// and tests built on it stop there without a bounds check of their own.
class LineReader {
 public:
  explicit LineReader(std::string_view line) : line_(line) {}

  bool atEnd() const { return at_ >= line_.size(); }
  char peek() const { return atEnd() ? '\0' : line_[at_]; }
  bool consume(char c) {
    if (peek() != c) return false;
    ++at_;
    return true;
  }
  void skipBlanks() {
    while (peek() == ' ' || peek() == '\t') ++at_;
  }
  // After a backslash at the very end quoted leaves at_ one past the size, where substr would
  // throw; min prevents that.
  std::string_view rest() const { return line_.substr(std::min(at_, line_.size())); }

  // Empty, with the cursor unmoved, when no name starts here. It stops at the first character that
  // cannot belong to a name, and the caller judges what follows.
  std::string name(bool colonAllowed) {
    std::size_t begin = at_;
    if (!isNameStart(peek(), colonAllowed)) return {};
    while (!atEnd() && isNameChar(line_[at_], colonAllowed)) ++at_;
    return std::string(line_.substr(begin, at_ - begin));
  }

  std::string token() {
    std::size_t begin = at_;
    while (!atEnd() && line_[at_] != ' ' && line_[at_] != '\t') ++at_;
    return std::string(line_.substr(begin, at_ - begin));
  }

  // A quoted label value; only \\, \" and \n are escapes.
  std::optional<std::string> quoted() {
    if (!consume('"')) return std::nullopt;
    std::string value;
    while (!atEnd()) {
      char c = line_[at_++];
      if (c == '"') return value;
      if (c != '\\') {
        value += c;
        continue;
      }
      char escaped = peek();
      ++at_;
      if (escaped == '\\' || escaped == '"') {
        value += escaped;
      } else if (escaped == 'n') {
        value += '\n';
      } else {
        return std::nullopt;
      }
    }
    // The line ended before the closing quote.
    return std::nullopt;
  }

 private:
  std::string_view line_;
  std::size_t at_ = 0;
};

// HELP text has fewer escapes than a label value: a quote stands bare here, and \" is refused.
inline std::optional<std::string> unescapeHelp(std::string_view text) {
  std::string help;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      help += text[i];
      continue;
    }
    if (++i == text.size()) return std::nullopt;
    if (text[i] == '\\') {
      help += '\\';
    } else if (text[i] == 'n') {
      help += '\n';
    } else {
      return std::nullopt;
    }
  }
  return help;
}

// The family a sample name belongs to: a histogram's _bucket, _sum and _count samples
// belong to the histogram's name.
inline std::string familyOf(const std::string& sample,
                            const std::map<std::string, std::string>& types) {
  // With x typed as histogram, x_sum goes to x. Without such a type, x_sum is a family of its own,
  // as is x_bucket when x is a summary.
  for (std::string_view suffix : {"_bucket", "_sum", "_count"}) {
    if (!sample.ends_with(suffix)) continue;
    std::string base = sample.substr(0, sample.size() - suffix.size());
    auto type = types.find(base);
    if (type != types.end() && (type->second == "histogram" || type->second == "summary")) {
      if (type->second == "summary" && suffix == "_bucket") continue;
      return base;
    }
  }
  return sample;
}

// Buckets ascending in le, counts cumulative, +Inf present and equal to _count, _sum present.
inline std::optional<std::string> histogramFault(const PrometheusFamily& family) {
  struct Series {
    std::vector<std::pair<double, double>> buckets;
    std::optional<double> sum;
    std::optional<double> count;
  };
  // Keyed by the labels without le, so path="/a",le="1" and path="/a",le="+Inf" fall into one
  // series, together with the _sum and _count for path="/a".
  std::map<PrometheusLabels, Series> series;
  for (const auto& sample : family.samples) {
    PrometheusLabels labels = sample.labels;
    if (sample.name == family.name + "_bucket") {
      auto le = labels.find("le");
      if (le == labels.end()) return "bucket without le";
      auto bound = parseValue(le->second);
      if (!bound) return "bucket with bad le " + le->second;
      labels.erase(le);
      series[labels].buckets.push_back({*bound, sample.value});
    } else if (sample.name == family.name + "_sum") {
      series[labels].sum = sample.value;
    } else if (sample.name == family.name + "_count") {
      series[labels].count = sample.value;
    } else {
      return "histogram sample " + sample.name;
    }
  }
  for (const auto& [labels, one] : series) {
    if (one.buckets.empty() || !std::isinf(one.buckets.back().first)) return "no +Inf bucket";
    // Buckets are compared in the order they were written, not sorted first. Bounds 0.1, 0.5, +Inf
    // with counts 3, 7, 9 pass; counts 3, 2, 9 fail at the second. Equal bounds fail, equal counts
    // do not.
    for (std::size_t i = 1; i < one.buckets.size(); ++i) {
      if (one.buckets[i].first <= one.buckets[i - 1].first) return "buckets out of order";
      if (one.buckets[i].second < one.buckets[i - 1].second) return "buckets not cumulative";
    }
    if (!one.sum || !one.count) return "histogram without _sum or _count";
    if (*one.count != one.buckets.back().second) return "_count differs from the +Inf bucket";
  }
  return std::nullopt;
}

}  // namespace prometheus_detail

inline std::expected<PrometheusDocument, std::string> parsePrometheusText(std::string_view text) {
  using namespace prometheus_detail;
  if (!text.empty() && !text.ends_with('\n')) return std::unexpected("no line feed at the end");
  if (!validUtf8(text)) return std::unexpected("not UTF-8");
  PrometheusDocument document;
  std::map<std::string, std::string> types;
  std::set<std::string> helped;
  std::set<std::string> finished;  // families whose samples have ended
  std::set<std::pair<std::string, PrometheusLabels>> seen;
  std::string current;
  // Finds the family or adds it as untyped. A later call may grow the vector, so the reference
  // must not be kept beyond the current line.
  auto familyNamed = [&](const std::string& name) -> PrometheusFamily& {
    for (auto& family : document.families) {
      if (family.name == name) return family;
    }
    document.families.push_back({name, "untyped", "", {}});
    return document.families.back();
  };
  // Makes the name the current family and closes the one before it. For lines of a, b, a the third
  // fails, as a was closed when b began. HELP and TYPE lines count as well as samples.
  auto enter = [&](const std::string& name) -> std::optional<std::string> {
    if (name == current) return std::nullopt;
    if (finished.contains(name)) return "family " + name + " is split";
    if (!current.empty()) finished.insert(current);
    current = name;
    return std::nullopt;
  };

  std::size_t number = 0;
  for (std::size_t begin = 0; begin < text.size();) {
    // The text is known to end in a line feed, so one is found each time. Otherwise end + 1 would
    // wrap to 0 and the loop would start over.
    std::size_t end = text.find('\n', begin);
    std::string_view line = text.substr(begin, end - begin);
    begin = end + 1;
    ++number;
    auto fault = [&](const std::string& what) {
      return std::unexpected("line " + std::to_string(number) + ": " + what);
    };
    LineReader reader(line);
    reader.skipBlanks();
    if (reader.atEnd()) continue;
    if (reader.consume('#')) {
      reader.skipBlanks();
      std::string keyword = reader.token();
      if (keyword != "HELP" && keyword != "TYPE") continue;  // a plain comment
      reader.skipBlanks();
      std::string name = reader.name(true);
      if (name.empty()) return fault("bad metric name");
      if (!reader.atEnd() && !reader.consume(' ') && !reader.consume('\t')) {
        return fault("bad metric name");
      }
      if (auto failed = enter(name)) return fault(*failed);
      PrometheusFamily& family = familyNamed(name);
      if (keyword == "HELP") {
        if (!helped.insert(name).second) return fault("second HELP for " + name);
        // Only one blank was consumed after the name, so further blanks stay part of the help
        // text.
        auto help = unescapeHelp(reader.rest());
        if (!help) return fault("bad escape in HELP");
        family.help = *help;
        continue;
      }
      reader.skipBlanks();
      std::string type = reader.token();
      reader.skipBlanks();
      static const std::set<std::string> kTypes = {"counter", "gauge", "histogram", "summary",
                                                   "untyped"};
      if (!kTypes.contains(type) || !reader.atEnd()) return fault("bad TYPE line");
      if (types.contains(name)) return fault("second TYPE for " + name);
      // The samples already read were grouped and checked without this type, so it can't be
      // applied afterwards.
      if (!family.samples.empty()) return fault("TYPE after the samples of " + name);
      types[name] = type;
      family.type = type;
      continue;
    }

    PrometheusSample sample;
    sample.name = reader.name(true);
    if (sample.name.empty()) return fault("bad metric name");
    if (reader.consume('{')) {
      while (true) {
        reader.skipBlanks();
        // Tested at the head of the loop too, which admits both {} and a comma after the last
        // label.
        if (reader.consume('}')) break;
        std::string label = reader.name(false);
        if (label.empty() || label.starts_with("__")) return fault("bad label name");
        reader.skipBlanks();
        if (!reader.consume('=')) return fault("no = after label " + label);
        reader.skipBlanks();
        auto value = reader.quoted();
        if (!value) return fault("bad label value for " + label);
        if (!sample.labels.emplace(label, *value).second) return fault("label " + label + " twice");
        reader.skipBlanks();
        if (reader.consume('}')) break;
        if (!reader.consume(',')) return fault("no , between labels");
      }
    }
    if (!reader.consume(' ') && !reader.consume('\t')) return fault("no blank before the value");
    reader.skipBlanks();
    auto value = parseValue(reader.token());
    if (!value) return fault("bad value");
    reader.skipBlanks();
    if (!reader.atEnd()) {
      std::string timestamp = reader.token();
      reader.skipBlanks();
      // The timestamp is only checked for its form and then dropped; nothing but blanks may follow
      // it.
      bool digits = !timestamp.empty() &&
                    std::all_of(timestamp.begin() + (timestamp[0] == '-'), timestamp.end(),
                                [](char c) { return c >= '0' && c <= '9'; });
      if (!digits || !reader.atEnd()) return fault("bad timestamp");
    }
    sample.value = *value;
    std::string familyName = familyOf(sample.name, types);
    if (auto failed = enter(familyName)) return fault(*failed);
    // Labels sit in a sorted map, so the same labels in another order count as the same series,
    // and a different timestamp does not set two lines apart.
    if (!seen.insert({sample.name, sample.labels}).second) return fault("series written twice");
    PrometheusFamily& family = familyNamed(familyName);
    // Negated rather than written as < 0, so that NaN is refused as well.
    if (family.type == "counter" && !(sample.value >= 0)) return fault("negative counter");
    family.samples.push_back(std::move(sample));
  }
  // Left until all lines are read, because the samples of several series may alternate within a
  // family and a missing _sum or _count shows only at its end.
  for (const auto& family : document.families) {
    if (family.type != "histogram") continue;
    if (auto failed = histogramFault(family)) {
      return std::unexpected("histogram " + family.name + ": " + *failed);
    }
  }
  return document;
}

}  // namespace planomat::testing
