/*
 * Checks the console's number formatters against exact expected text. fmt_number gives the
 * shortest plain decimal, with no exponent and no trailing point. fmt_float and fmt_json_double
 * keep a ".0" on integral values and switch to exponent form outside a range of magnitudes, and
 * the two ranges differ at the small end. fmt_json_float does the same from single-precision
 * digits. The last test requires every double form to parse back to the identical value.
 */
#include "console/format.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

// One input paired with the exact text its formatter must produce; the value is also streamed into
// a failure message so a mismatch names its input.
struct Case {
  double value;
  const char* text;
};

TEST(NumberFormat, MessageFormIsShortestWithoutExponentOrTrailingZero) {
  // The sum 0.1 + 0.2 is not the double nearest 0.3, so the shortest text that reads back needs 17
  // digits. 1e20 must still be written in full, with no exponent.
  const Case cases[] = {
      {4.5, "4.5"},
      {-2.967, "-2.967"},
      {2.0, "2"},
      {0.0, "0"},
      {0.0001, "0.0001"},
      {1e-7, "0.0000001"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e20, "100000000000000000000"},
      {-3.0, "-3"},
      {3.14159, "3.14159"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(console::fmt_number(c.value), c.text) << c.value;
  }
}

TEST(NumberFormat, DumpFormKeepsPointAndSwitchesToExponentOutsideItsRange) {
  // The plain range here starts at 0.0001 (1e-5 already takes an exponent) and ends below 1e16.
  // 9999999999999998.0 is the largest case below that bound and stays plain. Negative zero keeps
  // its sign.
  const Case cases[] = {
      {4.5, "4.5"},       {2.0, "2.0"},         {0.0, "0.0"},     {-0.0, "-0.0"},
      {1e-5, "1e-5"},     {1.5e16, "1.5e16"},   {1e16, "1e16"},   {9999999999999998.0, "9999999999999998.0"},
      {0.0001, "0.0001"}, {-2.5e-7, "-2.5e-7"}, {100.0, "100.0"}, {0.1 + 0.2, "0.30000000000000004"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(console::fmt_float(c.value), c.text) << c.value;
  }
}

TEST(NumberFormat, JsonDoubleIsShortestAndIntegralValuesKeepPoint) {
  // The small-end bound is lower than fmt_float's: 1e-5 stays "0.00001" and only 1e-6 takes an
  // exponent. The large end matches, with 1e15 plain and 1e16 exponent.
  const Case cases[] = {
      {4.5, "4.5"},
      {2.0, "2.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1e-5, "0.00001"},
      {1e-6, "1e-6"},
      {1.5e16, "1.5e16"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {-1.25, "-1.25"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1.2345e-8, "1.2345e-8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(console::fmt_json_double(c.value), c.text) << c.value;
  }
  // JSON has no number for NaN or infinity, so both must come out as the literal null.
  EXPECT_EQ(console::fmt_json_double(std::numeric_limits<double>::quiet_NaN()), "null");
  EXPECT_EQ(console::fmt_json_double(std::numeric_limits<double>::infinity()), "null");
}

TEST(NumberFormat, JsonFloatUsesThirtyTwoBitShortestDigits) {
  struct FCase {
    float value;
    const char* text;
  };
  // Digits come from the float itself, so 0.1F gives "0.1" rather than the longer expansion of its
  // double widening. Plain form runs from 1e-6 up to 1e12; 1e-7 and 1e13 take exponents.
  const FCase cases[] = {
      {31.5F, "31.5"}, {36.7F, "36.7"}, {0.1F, "0.1"},
      {24.0F, "24.0"}, {-0.0F, "-0.0"}, {1e-6F, "0.000001"},
      {1e-7F, "1e-7"}, {1e13F, "1e13"}, {1e12F, "1000000000000.0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(console::fmt_json_float(c.value), c.text) << c.value;
  }
}

TEST(NumberFormat, EveryFormReadsBackToTheSameValue) {
  // The values mix repeating fractions, large and tiny magnitudes, and a negative. std::stod must
  // give back a bit-identical double from each form.
  const double values[] = {0.1, 1.0 / 3.0, 2.0 / 3.0 * 1e10, 123456.789, 6.02214076e23, 1.602e-19, -M_PI};
  for (double v : values) {
    EXPECT_EQ(std::stod(console::fmt_number(v)), v);
    EXPECT_EQ(std::stod(console::fmt_float(v)), v);
    EXPECT_EQ(std::stod(console::fmt_json_double(v)), v);
  }
}

}  // namespace
