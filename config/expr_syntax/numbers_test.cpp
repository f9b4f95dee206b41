/*
 * Drives the override language's number readers and float formatters through tables of literal
 * cases. Each table row pairs an input with either the expected value or the exact error message,
 * and a null message marks a row that must succeed. Both float tables go through one helper, so
 * they share its comparison rules, while the unsigned integer and text tables have their own
 * loops. Inputs too large for a table, and NaN readings, are checked apart.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <string>

#include "config/expr_syntax/numbers.h"

namespace vx::expr {
namespace {

// The text is a std::string rather than a char pointer so that rows can build long digit runs by
// concatenation.
struct FloatCase {
  std::string text;
  double value;  // ignored for errors; its sign counts for zeros
  // Null when the text must be accepted, otherwise the whole message, compared exactly.
  const char* error;
};

// The ASSERT macros return from this helper only, so the first row with the wrong outcome ends its
// table, while the calling test goes on. A wrong value or sign is an EXPECT failure and lets later
// rows run.
void expect_float_readings(std::span<const FloatCase> cases) {
  for (const FloatCase& c : cases) {
    auto r = parse_override_float(c.text);
    if (c.error) {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error().message, c.error) << c.text;
    } else {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message;
      EXPECT_EQ(*r, c.value) << c.text;
      // -0.0 == 0.0 holds, so the comparison above can't tell the zeros apart. The sign is
      // compared separately, which is what makes rows such as "-0" with -0.0 mean anything.
      EXPECT_EQ(std::signbit(*r), std::signbit(c.value)) << c.text;
    }
  }
}

TEST(OverrideNumbers, FloatReading) {
  using Case = FloatCase;
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {"inf", inf, nullptr},
      {"+Inf", inf, nullptr},
      {"-INFINITY", -inf, nullptr},
      {"1_000.5", 1000.5, nullptr},
      {"1.", 1.0, nullptr},
      {".5", 0.5, nullptr},
      {"1.e5", 1e5, nullptr},
      {"1e-5", 1e-5, nullptr},
      {"0x1p4", 16, nullptr},
      {"0x.8p1", 1, nullptr},
      {"0x1.8p1", 3, nullptr},
      {"0x_1p0", 1, nullptr},
      {"0x1p1023", std::ldexp(1.0, 1023), nullptr},
      {"0x1p-1074", std::ldexp(1.0, -1074), nullptr},
      {"0x1p-1075", 0, nullptr},
      {"0x3p-1076", std::ldexp(1.0, -1074), nullptr},
      {"0x1p-1000000000000", 0, nullptr},
      {"1e308", 1e308, nullptr},
      {"1e-400", 0, nullptr},
      {"-nan", 0, "override-expr invalid number \"-nan\""},
      {"+nan", 0, "override-expr invalid number \"+nan\""},
      {"infinit", 0, "override-expr invalid number \"infinit\""},
      {"1__000", 0, "override-expr invalid number \"1__000\""},
      {"_1", 0, "override-expr invalid number \"_1\""},
      {"1_", 0, "override-expr invalid number \"1_\""},
      {"1._5", 0, "override-expr invalid number \"1._5\""},
      {".", 0, "override-expr invalid number \".\""},
      {"e5", 0, "override-expr invalid number \"e5\""},
      {"1e", 0, "override-expr invalid number \"1e\""},
      {"0x1A", 0, "override-expr invalid number \"0x1A\""},
      {"", 0, "override-expr invalid number \"\""},
      {" 1", 0, "override-expr invalid number \" 1\""},
      {"a\"b\\\n", 0, "override-expr invalid number \"a\\\"b\\\\\\n\""},
      {"1\x01\x7f\xC2\x85\xC2\xA0", 0, "override-expr invalid number \"1\\u{1}\\u{7f}\\u{85}\xC2\xA0\""},
      {"0x1p1024", 0, "override-expr number is out of range"},
      {"0x1.fffffffffffff8p1023", 0, "override-expr number is out of range"},
      {"0x1p1000000000000", 0, "override-expr number is out of range"},
      {"1e309", 0, "override-expr number is out of range"},
      {"-0x0p0", -0.0, nullptr},
      {"-0", -0.0, nullptr},
  };
  expect_float_readings(cases);
  // NaN is unequal to itself, so it can't be a row of the table above, whose values are compared
  // with EXPECT_EQ.
  for (const char* nan : {"nan", "NaN", "NAN"}) EXPECT_TRUE(std::isnan(*parse_override_float(nan)));
}

// Hexadecimal floats are rounded by their own steps: the bits down to the
// weight 2^max(t - 52, -1074) kept, the rest rounded to nearest, ties to even.
TEST(OverrideNumbers, HexFloatRounding) {
  using Case = FloatCase;
  // The gap between 1.0 and the next double. Thirteen hex digits after the point fill the 52
  // mantissa bits, so a 14th digit of 8 is exactly half of this gap.
  const double one_ulp = std::ldexp(1.0, -52);
  // The smallest positive double, the unit in which the subnormal rows below are easiest to read.
  const double smallest = std::ldexp(1.0, -1074);
  // Worked in units of 2^-1074: 0x1p-1075 is 0.5, a tie that goes to the even 0; 0x3p-1076 is 0.75
  // and rounds to 1; 0x5p-1076 is 1.25 and also gives 1; 0x3p-1075 is 1.5, a tie that goes to the
  // even 2. At the top, 0x1.fffffffffffff8p1023 is a tie that carries to 2^1024 and so is out of
  // range, whereas ...7ff stays just under the tie and gives the largest double.
  const Case cases[] = {
      // A tie keeps the even mantissa; anything past it rounds up.
      {"0x1.00000000000008p0", 1.0, nullptr},
      {"0x1.00000000000018p0", 1.0 + 2 * one_ulp, nullptr},
      {"0x1.000000000000080000000000000000001p0", 1.0 + one_ulp, nullptr},
      {"0x1.00000000000007ffffffffffffffffffffp0", 1.0, nullptr},
      {"-0x1.00000000000018p0", -(1.0 + 2 * one_ulp), nullptr},
      // A carry out of the mantissa raises the exponent.
      {"0x1.fffffffffffff8p0", 2.0, nullptr},
      {"0x1.fffffffffffff7ffp1023", std::numeric_limits<double>::max(), nullptr},
      {"0x1.fffffffffffff8p1023", 0, "override-expr number is out of range"},
      {"0x2p1023", 0, "override-expr number is out of range"},
      {"0x.1p1027", std::ldexp(1.0, 1023), nullptr},
      {"0x.1p1028", 0, "override-expr number is out of range"},
      // Below 2^-1022 fewer bits are kept, down to the weight 2^-1074.
      {"0x1p-1074", smallest, nullptr},
      {"0x1p-1075", 0, nullptr},
      {"0x3p-1076", smallest, nullptr},
      {"0x1.0000000000001p-1075", smallest, nullptr},
      {"0x3p-1075", 2 * smallest, nullptr},
      {"0x5p-1076", smallest, nullptr},
      {"0x1.fffffffffffffp-1023", std::numeric_limits<double>::min(), nullptr},
      {"0x0.0000000000001p-1022", smallest, nullptr},
      {"-0x1p-1075", -0.0, nullptr},
      {"0x1p-1080", 0, nullptr},
      // Digits, points, leading zeros and separators.
      {"0x10p-4", 1.0, nullptr},
      {"0x000001p0", 1.0, nullptr},
      {"0x0.0001p16", 1.0, nullptr},
      {"0x1_0p-4", 1.0, nullptr},
      {"0xA.Bp0", 10.6875, nullptr},
      {"0x1" + std::string(30, '0') + "1p-124", 1.0, nullptr},
      {"0x0p99999999999999999999", 0, nullptr},
      // The exponent's value counts, not its length; past 1,000,000,000 it
      // counts as that.
      {"0x1p" + std::string(1000, '0') + "4", 16.0, nullptr},
      {"0x1p1_0", 1024.0, nullptr},
      {"0x1p-" + std::string(40, '9'), 0, nullptr},
      {"0x1p+" + std::string(40, '9'), 0, "override-expr number is out of range"},
      {"0x1p1000000000", 0, "override-expr number is out of range"},
  };
  expect_float_readings(cases);
}

// An exponent past 1,000,000,000 counts as 1,000,000,000 before the mantissa's
// digits are weighed: with a quarter of a gigabyte of digits beside it, the
// value is the one the capped exponent gives, not the written one's.
TEST(OverrideNumbers, HexExponentCountsAsAtMostOneBillion) {
  // Four bits per hex digit make this a shift of exactly 1,000,000,000 bits, which cancels the
  // capped exponent. A different digit count would need different expected values.
  constexpr std::size_t kDigits = 250'000'000;
  // Reserves the full size first, so that a text of about 250 MB is not copied again while it
  // grows. Each text is a temporary of its own parse call, so the two are not held in memory
  // together.
  auto text_of = [](std::string_view head, std::size_t zeros, std::string_view tail) {
    std::string text;
    text.reserve(head.size() + zeros + tail.size());
    text.append(head).append(zeros, '0').append(tail);
    return text;
  };
  // 1 x 2^(1,000,000,010 -> 1,000,000,000 - 4 x 250,000,000): 1, not 1024.
  auto r = parse_override_float(text_of("0x0.", kDigits - 1, "1p1000000010"));
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(*r, 1.0);
  // 2^(4 x 250,000,000) x 2^(-1,000,000,010 -> -1,000,000,000): 1, not 2^-10.
  r = parse_override_float(text_of("-0x1", kDigits, "p-1000000010"));
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(*r, -1.0);
}

// The rows sit on both sides of each switch between notations: 999999.5 is positional but 1000000
// becomes 1e+06, and 0.0001 is positional but 0.00001 becomes 1e-05. Negative zero keeps its sign
// in both formats.
TEST(OverrideNumbers, FloatTexts) {
  const std::pair<double, const char*> scalar[] = {
      {1.0, "1"},          {2.5, "2.5"},           {0.1, "0.1"},        {100000.0, "100000"},
      {999999.5, "999999.5"}, {1000000.0, "1e+06"}, {1234567.0, "1.234567e+06"}, {-1000000.0, "-1e+06"},
      {0.0001, "0.0001"},  {0.00001, "1e-05"},     {0.00012345, "0.00012345"}, {0.000012345, "1.2345e-05"}, {1e300, "1e+300"},
      {5e-324, "5e-324"},  {-0.0, "-0"},           {0.0, "0"}};
  // The result is a std::string, so it is compared with the expected text by content, not by
  // pointer.
  for (const auto& [d, text] : scalar) EXPECT_EQ(float_scalar_text(d), text) << d;
  const std::pair<double, const char*> exponent[] = {
      {2.5, "2.5E+00"},   {1234.5, "1.2345E+03"}, {0.1, "1E-01"},       {100, "1E+02"},
      {-0.00025, "-2.5E-04"}, {1e100, "1E+100"},  {0.0, "0E+00"},       {-0.0, "-0E+00"},
      {1.5, "1.5E+00"},   {0.001, "1E-03"},       {-2.25, "-2.25E+00"}, {1.5e300, "1.5E+300"},
      {std::numeric_limits<double>::infinity(), "+Inf"}, {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"}};
  for (const auto& [d, text] : exponent) EXPECT_EQ(float_exponent_text(d), text) << d;
  EXPECT_EQ(float_scalar_text(std::nan("")), "NaN");
}

}  // namespace
}  // namespace vx::expr

namespace vx::expr {
namespace {

// The limit is 2^32 - 1, tested with the last value that fits and the first that doesn't.
// 99999999999 guards against wrapping: reduced modulo 2^32 it would look like a valid 1215752191.
// A lone "+" is an invalid digit, not an empty string, and leading zeros don't count towards the
// size.
TEST(OverrideNumbers, DecimalU32) {
  struct Case {
    const char* text;
    std::uint32_t value;
    const char* error;
  };
  const Case cases[] = {
      {"0", 0, nullptr},
      {"+7", 7, nullptr},
      {"007", 7, nullptr},
      {"4294967295", 4294967295u, nullptr},
      {"4294967296", 0, "number too large to fit in target type"},
      {"99999999999", 0, "number too large to fit in target type"},
      {"", 0, "cannot parse integer from empty string"},
      {"+", 0, "invalid digit found in string"},
      {"-1", 0, "invalid digit found in string"},
      {"1a", 0, "invalid digit found in string"},
      {" 1", 0, "invalid digit found in string"},
      {"++1", 0, "invalid digit found in string"},
  };
  for (const auto& c : cases) {
    auto got = parse_decimal_u32(c.text);
    if (c.error == nullptr) {
      // Here the assertion sits in the test body itself, so a failure ends the whole test before
      // value() is called on an error.
      ASSERT_TRUE(got.ok()) << c.text;
      EXPECT_EQ(got.value(), c.value) << c.text;
    } else {
      ASSERT_FALSE(got.ok()) << c.text;
      EXPECT_EQ(got.error().message, c.error) << c.text;
    }
  }
}

}  // namespace
}  // namespace vx::expr
