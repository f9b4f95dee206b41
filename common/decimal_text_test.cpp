/*
 * Runs parse_decimal over tables of texts for unsigned, narrow and signed targets, then checks
 * that it respects the end of the view. An empty optional in a row means that the text must be
 * refused as a whole.
 */
#include "common/decimal_text.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace vx {
namespace {

template <typename Number>
struct DecimalCase {
  std::string_view text;
  std::optional<Number> value;
};

TEST(ParseDecimal, UnsignedReadsTheWholeTextOrNothing) {
  // Leading zeros are accepted, as in "007". "-0" is refused although zero would fit, because
  // from_chars takes a minus sign for signed types only.
  const DecimalCase<std::uint64_t> cases[] = {
      {"0", 0},
      {"7", 7},
      {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},  // one past: refused, not wrapped
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+1", std::nullopt},
      {"-1", std::nullopt},
      {"-0", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1\n", std::nullopt},
      {"12a", std::nullopt},
      {"0x10", std::nullopt},
      {"1.0", std::nullopt},
      {"\xd9\xa1", std::nullopt},  // a digit of another script
  };
  for (const auto& c : cases) EXPECT_EQ(parse_decimal<std::uint64_t>(c.text), c.value) << '"' << c.text << '"';
}

TEST(ParseDecimal, TheRangeIsTheTargetTypes) {
  // The range is judged by value and not by digit count: "0065535" has seven digits and still fits
  // 16 bits.
  const DecimalCase<std::uint16_t> narrow[] = {{"65535", 65535}, {"65536", std::nullopt}, {"0065535", 65535}};
  for (const auto& c : narrow) EXPECT_EQ(parse_decimal<std::uint16_t>(c.text), c.value) << c.text;
  // Covers the lowest value and one step past either end. A lone "-" has no digit, so nothing is
  // parsed.
  const DecimalCase<std::int32_t> signed_cases[] = {
      {"-1", -1},
      {"-0", 0},
      {"-2147483648", INT32_MIN},
      {"2147483648", std::nullopt},
      {"-2147483649", std::nullopt},
      {"+1", std::nullopt},
      {"-", std::nullopt},
  };
  for (const auto& c : signed_cases) EXPECT_EQ(parse_decimal<std::int32_t>(c.text), c.value) << c.text;
}

TEST(ParseDecimal, StopsAtTheViewsEndNotAtATerminator) {
  // The view ends after '3' while '4' follows in memory, so reading too far would change the
  // value.
  const std::string_view digits = std::string_view("123456").substr(0, 3);
  EXPECT_EQ(parse_decimal<unsigned>(digits), 123u);
  // The zero byte is inside this view: parsing stops after "12", two characters before the end,
  // and the text is refused. The literal is split so that the '3' does not join the octal escape.
  EXPECT_EQ(parse_decimal<unsigned>(std::string_view("12\0" "3", 4)), std::nullopt);
}

}  // namespace
}  // namespace vx
