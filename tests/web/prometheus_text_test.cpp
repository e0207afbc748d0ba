/*
 * Checks the writer of the Prometheus text format, both against exact strings and by reading its
 * output back with a test parser. Label values pass from a LabelSet through PrometheusText into
 * text, and the parser must return them unchanged unless they held invalid UTF-8. The last test
 * turns to the parser itself, since the read-back checks are only as strict as the documents it
 * refuses.
 */
#include "web/prometheus_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "support/prometheus_parser.hpp"

namespace planomat {
namespace {

using testing::parsePrometheusText;

struct LabelCase {
  std::string value;
  std::string written;  // between the quotation marks
  // Differs from value only for bytes that are not UTF-8: the lone E4 is written as EF BF BD, the
  // replacement character U+FFFD, and cannot be recovered.
  std::string readBack;
};

// The three escapes the format knows, bytes that are not UTF-8, and neighbours that pass.
const std::vector<LabelCase> kLabelCases = {
    {"plain", "plain", "plain"},
    {"a\\b", "a\\\\b", "a\\b"},
    {"say \"hi\"", "say \\\"hi\\\"", "say \"hi\""},
    {"one\ntwo", "one\\ntwo", "one\ntwo"},
    {"\\n", "\\\\n", "\\n"},
    {"\\\"", "\\\\\\\"", "\\\""},
    {"tab\tcr\r", "tab\tcr\r", "tab\tcr\r"},
    {"K\xE4se", "K\xEF\xBF\xBDse", "K\xEF\xBF\xBDse"},
    {"B\xC3\xBCro {x}=,", "B\xC3\xBCro {x}=,", "B\xC3\xBCro {x}=,"},
    {"", "", ""},
};

TEST(PrometheusText, EscapesLabelValuesAndReadsBackTheSameText) {
  for (const LabelCase& c : kLabelCases) {
    LabelSet labels;
    labels.add("task", c.value).add("trigger", "manual");
    // The pairs are joined by commas in the order they were added; the braces are not part of this
    // text.
    EXPECT_EQ(labels.text(), "task=\"" + c.written + "\",trigger=\"manual\"")
        << ::testing::PrintToString(c.value);

    PrometheusText out;
    // The help text holds a backslash and a line feed, the two characters a HELP line has to
    // escape, so reading it back tests that escaping too.
    out.family("m", "gauge", "a help text with a \\ and a\nline feed");
    out.sample("m", labels, 1.5);
    auto parsed = parsePrometheusText(out.text());
    ASSERT_TRUE(parsed) << parsed.error() << "\n" << out.text();
    EXPECT_EQ(parsed->value("m", {{"task", c.readBack}, {"trigger", "manual"}}), 1.5) << out.text();
    EXPECT_EQ(parsed->family("m")->help, "a help text with a \\ and a\nline feed");
  }
}

TEST(PrometheusText, WritesFamiliesSamplesAndBucketsLineByLine) {
  PrometheusText out;
  out.family("planomat_x_seconds", "histogram", "Durations.");
  LabelSet labels;
  labels.add("task", "a");
  // Labels given with the sample come after those of the set, so le follows task. Counts are
  // passed as integers and sums as doubles.
  out.sample("planomat_x_seconds_bucket", labels, std::uint64_t{1}, {{"le", "0.1"}});
  out.sample("planomat_x_seconds_bucket", labels, std::uint64_t{2}, {{"le", "+Inf"}});
  out.sample("planomat_x_seconds_sum", labels, 3.25);
  out.sample("planomat_x_seconds_count", labels, std::uint64_t{2});
  out.family("planomat_up", "gauge", "Up.");
  // With neither set nor extra labels the braces are left out. The next sample has the same name
  // but other labels, so it is a separate series and the parser accepts both.
  out.sample("planomat_up", LabelSet(), std::uint64_t{1});
  out.sample("planomat_up", LabelSet(), 0.5, {{"a", "b"}, {"c", "d"}});
  EXPECT_EQ(out.text(),
            "# HELP planomat_x_seconds Durations.\n"
            "# TYPE planomat_x_seconds histogram\n"
            "planomat_x_seconds_bucket{task=\"a\",le=\"0.1\"} 1\n"
            "planomat_x_seconds_bucket{task=\"a\",le=\"+Inf\"} 2\n"
            "planomat_x_seconds_sum{task=\"a\"} 3.25\n"
            "planomat_x_seconds_count{task=\"a\"} 2\n"
            "# HELP planomat_up Up.\n"
            "# TYPE planomat_up gauge\n"
            "planomat_up 1\n"
            "planomat_up{a=\"b\",c=\"d\"} 0.5\n");
  auto parsed = parsePrometheusText(out.text());
  EXPECT_TRUE(parsed) << parsed.error();
}

TEST(PrometheusText, WritesValuesThatReadBackExactly) {
  const double values[] = {0,
                           0.1,
                           14400,
                           1766311800.25,
                           1766311800.123456,
                           1e-9,
                           1e300,
                           -2.5,
                           std::numeric_limits<double>::max(),
                           4.0e15,
                           123.456};
  for (double value : values) {
    std::string text = prometheusValue(value);
    // Compared for equality, not nearness: the text must carry enough digits to give the same
    // double, for fractions as well as for the largest finite value.
    EXPECT_EQ(std::stod(text), value) << text;
    EXPECT_TRUE(testing::prometheus_detail::parseValue(text)) << text;
  }
  // Reading back exactly would also allow 0.10000000000000001, which is the same double as 0.1, so
  // the short form is pinned here.
  EXPECT_EQ(prometheusValue(0.1), "0.1");
  EXPECT_EQ(prometheusValue(14400), "14400");
  EXPECT_EQ(prometheusValue(HUGE_VAL), "+Inf");
  EXPECT_EQ(prometheusValue(-HUGE_VAL), "-Inf");
  // Checked as text because NaN is unequal to itself and would fail the loop above.
  EXPECT_EQ(prometheusValue(std::nan("")), "NaN");
}

// The reader the metrics tests rely on refuses what a scraper would refuse or misread.
TEST(PrometheusParser, RefusesBrokenDocuments) {
  // The first histogram entry falls from 2 at le 1 to 1 at +Inf, although buckets are cumulative
  // and may not decrease. Its count equals the +Inf bucket, so the fall is what gets it refused.
  const char* const broken[] = {
      "m 1",                                                       // no line feed at the end
      "m{a=\"x\"y\"} 1\n",                                         // unescaped quotation mark
      "m{a=\"x\\ty\"} 1\n",                                        // an escape the format lacks
      "m{a=\"x\ny\"} 1\n",                                         // a raw line feed in a value
      "m{a=\"1\"} 1\nm{a=\"1\"} 2\n",                              // one series twice
      "# TYPE a gauge\na 1\n# TYPE b gauge\nb 1\na{x=\"1\"} 1\n",  // a family split in two
      "m{1a=\"x\"} 1\n",                                           // bad label name
      "1m 1\n",                                                    // bad metric name
      "m one\n",                                                   // bad value
      "# TYPE c counter\nc -1\n",                                  // a negative counter
      "# TYPE h histogram\nh_bucket{le=\"1\"} 2\nh_bucket{le=\"+Inf\"} 1\nh_sum 1\nh_count 1\n",
      "# TYPE h histogram\nh_bucket{le=\"1\"} 1\nh_sum 1\nh_count 1\n",     // no +Inf bucket
      "# TYPE h histogram\nh_bucket{le=\"+Inf\"} 2\nh_sum 1\nh_count 1\n",  // count differs
      "# TYPE m gauge\n# TYPE m gauge\nm 1\n",                              // TYPE twice
      "# HELP m bad \\t escape\nm 1\n",                                     // bad escape in HELP
      "m{a=\"K\xE4se\"} 1\n",                                               // not UTF-8
  };
  for (const char* text : broken) {
    EXPECT_FALSE(parsePrometheusText(text)) << ::testing::PrintToString(text);
  }
  // A free comment, an empty line, a comma after the last label and a timestamp are legal. This
  // guards against a parser that passes the loop by refusing too much.
  EXPECT_TRUE(parsePrometheusText("# a comment\n\nm{a=\"1\",} 1 1700000000000\n"));
}

}  // namespace
}  // namespace planomat
