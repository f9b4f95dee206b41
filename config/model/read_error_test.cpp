#include "config/model/read_error.h"

#include <gtest/gtest.h>

#include <cmath>

namespace vx::config {
namespace {

TEST(ReadErrorCatalogue, TextsOfEveryKind) {
  EXPECT_EQ(invalid_type(YamlValue::unsigned_int(8080), "a string").message,
            "invalid type: integer `8080`, expected a string");
  EXPECT_EQ(invalid_type(YamlValue::floating(1.0), "u64").message, "invalid type: floating point `1.0`, expected u64");
  EXPECT_EQ(invalid_type(YamlValue::floating(1e21), "u64").message,
            "invalid type: floating point `1000000000000000000000.0`, expected u64");
  EXPECT_EQ(invalid_type(YamlValue::floating(1.5e-7), "u64").message,
            "invalid type: floating point `0.00000015`, expected u64");
  EXPECT_EQ(invalid_type(YamlValue::string("a\"b\n"), "u16").message,
            "invalid type: string \"a\\\"b\\n\", expected u16");
  EXPECT_EQ(invalid_type(YamlValue::string("\x01" "caf\u00e9\u200b\u0085"), "u16").message,
            "invalid type: string \"\\u{1}caf\u00e9\\u{200b}\\u{85}\", expected u16");
  EXPECT_EQ(invalid_type(YamlValue(), "a boolean").message, "invalid type: unit value, expected a boolean");
  EXPECT_EQ(invalid_type(YamlValue::tagged("!x", YamlValue()), "a map").message, "invalid type: enum, expected a map");
  EXPECT_EQ(invalid_type_redacted(YamlValue::unsigned_int(123456), "a string").message,
            "invalid type: integer, expected a string");
  EXPECT_EQ(invalid_value(YamlValue::signed_int(-1), "u64").message, "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(invalid_length(1, "struct InboundUser with 8 elements").message,
            "invalid length 1, expected struct InboundUser with 8 elements");
  EXPECT_EQ(missing_field("type").message, "missing field `type`");
  EXPECT_EQ(duplicate_field("port").message, "duplicate field `port`");
  EXPECT_EQ(unknown_variant("HTTP", {"http", "file", "inline"}).message,
            "unknown variant `HTTP`, expected one of `http`, `file`, `inline`");
  EXPECT_EQ(unknown_variant("x", {"merge", "replace"}).message, "unknown variant `x`, expected `merge` or `replace`");
  EXPECT_EQ(unknown_variant("x", {"only"}).message, "unknown variant `x`, expected `only`");
  constexpr std::string_view kKeys[] = {"epoch", "revision"};
  EXPECT_EQ(unknown_field("x", kKeys).message, "unknown field `x`, expected `epoch` or `revision`");
  EXPECT_EQ(untagged_no_match("StrOrNum").message, "data did not match any variant of untagged enum StrOrNum");
  EXPECT_EQ(tagged_enum_input().message, "untagged and internally tagged enums do not support enum input");
}

TEST(ReadErrorCatalogue, FloatTextAsTheWriterSpellsIt) {
  struct Case {
    double value;
    const char* want;
  };
  const Case cases[] = {{80.0, "80.0"},   {1.5, "1.5"},     {0.1, "0.1"},       {1e16, "1e16"},
                        {1e15, "1000000000000000.0"}, {1.5e-7, "1.5e-7"}, {0.0001, "0.0001"}, {-2.5, "-2.5"},
                        {0.0, "0.0"},     {std::nan(""), ".nan"}, {-INFINITY, "-.inf"}, {1.234e20, "1.234e20"}};
  for (const Case& c : cases) EXPECT_EQ(format_float_yaml(c.value), c.want) << c.value;
}

}  // namespace
}  // namespace vx::config
