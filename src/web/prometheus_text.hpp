#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace planomat {

// A label whose value needs no escaping: a fixed word of the program's own.
struct PlainLabel {
  std::string_view name;
  std::string_view value;
};

// The label part of a sample, `name="value",...`, with each value escaped as the Prometheus
// text format requires: backslash, double quote and line feed take a backslash, bytes that are
// not UTF-8 become U+FFFD.
class LabelSet {
 public:
  LabelSet& add(std::string_view name, std::string_view value);
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// A document in the Prometheus text format, version 0.0.4, written family by family: one
// `family` call, then that family's samples, before the next family begins.
class PrometheusText {
 public:
  static constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

  void reserve(std::size_t bytes) { text_.reserve(bytes); }

  // The HELP and TYPE lines; `type` is counter, gauge or histogram.
  void family(std::string_view name, std::string_view type, std::string_view help);

  // A sample with `labels` followed by `more`, written without copying either.
  void sample(std::string_view name, const LabelSet& labels, double value,
              std::initializer_list<PlainLabel> more = {});
  void sample(std::string_view name, const LabelSet& labels, std::uint64_t value,
              std::initializer_list<PlainLabel> more = {});

  const std::string& text() const { return text_; }
  std::string take() { return std::move(text_); }

 private:
  void beginSample(std::string_view name, const LabelSet& labels,
                   std::initializer_list<PlainLabel> more);

  std::string text_;
};

// A sample value as the format writes it: the shortest text that reads back to the same
// double, and "+Inf", "-Inf", "NaN".
std::string prometheusValue(double value);

}  // namespace planomat
