/*
 * Runs one table of JSON texts through the text, boolean and 64-bit readers, then checks 32-bit
 * narrowing and the optional number reader with single values.
 */
#include "platform/js_value.h"

#include <gtest/gtest.h>

namespace vx::platform {
namespace {

TEST(JsValueTest, ConversionsOfEveryKindOfValue) {
  struct Case {
    const char* json;
    const char* text;
    bool boolean;
    std::int64_t integer;
  };
  // Each reader applies its own rules to a row: " 8080.7 " is trimmed for the integer but not for
  // the boolean, and "TRUE" is true yet no number, so its integer is 0.
  const Case cases[] = {
      {"null", "null", false, 0},
      {"true", "true", true, 1},
      {"false", "false", false, 0},
      {"0", "0", false, 0},
      {"-3", "-3", true, -3},
      {"7890.9", "7890.9", true, 7890},
      {"-7890.9", "-7890.9", true, -7890},
      {"1e300", "1e+300", true, 0},
      {"18446744073709551615", "18446744073709551615", true, 0},
      {"\"\"", "", false, 0},
      {"\"TRUE\"", "TRUE", true, 0},
      {"\"Yes\"", "Yes", true, 0},
      {"\"y\"", "y", true, 0},
      {"\"on\"", "on", true, 0},
      {"\"1\"", "1", true, 1},
      {"\"false\"", "false", false, 0},
      {"\"0\"", "0", false, 0},
      {"\"no\"", "no", false, 0},
      {"\" 8080.7 \"", " 8080.7 ", false, 8080},
      {"\"8080x\"", "8080x", false, 0},
      {"[]", "", false, 0},
      {"[0]", "", true, 0},
      {"{}", "", false, 0},
      {"{\"a\":1}", "", true, 0},
  };
  for (const auto& c : cases) {
    auto value = JsValue::parse(c.json);
    // The streamed JSON names the failing row, and EXPECT lets the remaining rows run.
    EXPECT_EQ(js_string(value), c.text) << c.json;
    EXPECT_EQ(js_boolean(value), c.boolean) << c.json;
    EXPECT_EQ(js_int64(value), c.integer) << c.json;
  }
  // 4294967295 has all of its low 32 bits set, which reads as -1 when signed.
  EXPECT_EQ(js_int32(JsValue(4294967295LL)), -1);
  EXPECT_EQ(js_uint32(JsValue(-1)), 4294967295u);
  // Truncated to 70000 before narrowing, not rounded to 70001.
  EXPECT_EQ(js_uint32(JsValue(70000.9)), 70000u);
  EXPECT_FALSE(js_number(JsValue("abc")).has_value());
  EXPECT_EQ(js_number(JsValue("  12.5\t")), 12.5);
}

}  // namespace
}  // namespace vx::platform
