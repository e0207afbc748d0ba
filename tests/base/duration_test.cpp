#include "base/duration.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

namespace planomat {
namespace {

using namespace std::chrono_literals;

struct DurationCase {
  std::string text;
  Duration expected;
};

void PrintTo(const DurationCase& c, std::ostream* out) { *out << '"' << c.text << '"'; }

constexpr Duration kMax{std::numeric_limits<std::int64_t>::max()};
constexpr Duration kMin{std::numeric_limits<std::int64_t>::min()};

class DurationGrammar : public testing::TestWithParam<DurationCase> {};

TEST_P(DurationGrammar, ParsesOrGivesZero) {
  EXPECT_EQ(parseDurationOrZero(GetParam().text).count(), GetParam().expected.count());
}

INSTANTIATE_TEST_SUITE_P(Valid, DurationGrammar,
                         testing::Values(DurationCase{"0", 0ns}, DurationCase{"+0", 0ns},
                                         DurationCase{"-0", 0ns}, DurationCase{"90s", 90s},
                                         DurationCase{"5m", 5min}, DurationCase{"1h", 1h},
                                         DurationCase{"1h30m", 90min}, DurationCase{"1.5h", 90min},
                                         DurationCase{".5h", 30min}, DurationCase{"5.m", 5min},
                                         DurationCase{"-1.5s", -1500ms}, DurationCase{"-5m", -5min},
                                         DurationCase{"+5m", 5min}, DurationCase{"0s", 0ns},
                                         DurationCase{"1.25s", 1250ms}, DurationCase{"7ns", 7ns},
                                         DurationCase{"7us", 7us}, DurationCase{"7\u00b5s", 7us},
                                         DurationCase{"7\u03bcs", 7us}, DurationCase{"7ms", 7ms},
                                         DurationCase{"1h1m1s1ms1us1ns", 3661001001001ns},
                                         DurationCase{"1s1s", 2s}, DurationCase{"007s", 7s},
                                         DurationCase{"0.1ns", 0ns}, DurationCase{"1.9ns", 1ns},
                                         DurationCase{"0.000000001s", 1ns},
                                         // Fraction digits beyond 64-bit precision are skipped.
                                         DurationCase{"1.00000000000000000000000001s", 1s},
                                         DurationCase{"0.3333333333333333333333h", 1200s}));

INSTANTIATE_TEST_SUITE_P(
    Invalid, DurationGrammar,
    testing::Values(DurationCase{"", 0ns}, DurationCase{"00", 0ns}, DurationCase{"5", 0ns},
                    DurationCase{"1H", 0ns}, DurationCase{"1 h", 0ns}, DurationCase{"5 m", 0ns},
                    DurationCase{"5M", 0ns}, DurationCase{"1d", 0ns}, DurationCase{"1h ", 0ns},
                    DurationCase{" 1h", 0ns}, DurationCase{"-", 0ns}, DurationCase{"+", 0ns},
                    DurationCase{".", 0ns}, DurationCase{".s", 0ns}, DurationCase{"-.s", 0ns},
                    DurationCase{"s", 0ns}, DurationCase{"1h-5m", 0ns}, DurationCase{"--5m", 0ns},
                    DurationCase{"1..5s", 0ns}, DurationCase{"1.5.s", 0ns},
                    DurationCase{"abc", 0ns}, DurationCase{"1sec", 0ns},
                    DurationCase{"\u00b5s", 0ns}));

INSTANTIATE_TEST_SUITE_P(
    Limits, DurationGrammar,
    testing::Values(
        DurationCase{"9223372036854775807ns", kMax}, DurationCase{"2562047h47m16.854775807s", kMax},
        DurationCase{"-9223372036854775808ns", kMin},
        DurationCase{"-2562047h47m16.854775808s", kMin},
        DurationCase{"-9223372036854775807ns1ns", kMin},
        // One nanosecond more than the largest positive value.
        DurationCase{"9223372036854775808ns", 0ns}, DurationCase{"2562047h47m16.854775808s", 0ns},
        DurationCase{"9223372036854775807ns1ns", 0ns},
        // The whole part alone, a group, and the running sum each above 2^63.
        DurationCase{"99999999999999999999ns", 0ns}, DurationCase{"-9223372036854775809ns", 0ns},
        DurationCase{"2562048h", 0ns}, DurationCase{"-2562047.9h", 0ns},
        DurationCase{"-9223372036854775808ns1ns", 0ns},
        DurationCase{"-9223372036854775808ns9223372036854775808ns", 0ns},
        DurationCase{"-9223372036854775808ns9223372036854775808ns5s", 0ns}));

}  // namespace
}  // namespace planomat
