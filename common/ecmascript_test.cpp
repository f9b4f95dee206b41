/*
 * Tests the JavaScript value rules in two ways: a fixed table of number texts, and a wide
 * comparison with Node's own answers. The comparison builds three lists (numbers, texts to trim
 * and JSON texts to judge) and sends them to the oracle script as one JSON object. Answers are
 * matched by index, so a list must keep its order and length between sending and checking.
 */
#include "common/ecmascript.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include "common/utf8.h"
#include "testing/oracle.h"

namespace vx {
namespace {

using Json = nlohmann::ordered_json;

// The source folder macro must expand to a string literal, because it is joined to its neighbours
// at compile time. An answer that is not JSON makes parse throw, which fails the test.
Json run_node_oracle(const Json& table) {
  return Json::parse(testing::oracle_output("node " VANTORIX_SOURCE_DIR "/common/testdata/ecmascript_oracle.js",
                                            table.dump(), "ecmascript_table"));
}

// Gives the 64 bits as 16 hex digits, with one more char for the terminator: 1.0 becomes
// "3ff0000000000000". Sending bits keeps decimal rounding out of the exchange, so both sides start
// from the same double, the sign of -0.0 included.
std::string bits_hex(double value) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(value)));
  return text;
}

std::string utf8(char32_t cp) {
  std::string out;
  append_utf8(out, cp);
  return out;
}

TEST(EcmaScriptTest, NumberToStringFollowsTheFixedCases) {
  // 1e20 with 1e21 and 1e-6 with 1e-7 stand on both sides of the switch to exponent form.
  // 9007199254740993 is 2^53 + 1, which no double holds, so the literal itself already rounds to
  // the even neighbour.
  const std::vector<std::pair<double, std::string>> cases = {
      {0.0, "0"},
      {-0.0, "0"},
      {1.0, "1"},
      {-1.5, "-1.5"},
      {12345.0, "12345"},
      {0.1, "0.1"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {123456789012345680000.0, "123456789012345680000"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {9007199254740993.0, "9007199254740992"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "Infinity"},
      {-std::numeric_limits<double>::infinity(), "-Infinity"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(js_number_to_string(value), text) << bits_hex(value);
}

TEST(EcmaScriptTest, NumberToStringTrimAndTruthinessAgreeWithNode) {
  std::vector<double> numbers = {0.0, -0.0, 1.0, 0.5, 1e21, 1e-7, 1e-6, 999999999999999900000.0, 1e300, 2.5e-308,
                                 123.456, -7e22, 4.35, 0.000001234, 1700000000000.0, 1700000000000.5};
  // A fixed seed gives the same numbers on each run, so a failure can be repeated.
  std::mt19937_64 random(20240611);
  for (int i = 0; i < 4000; ++i) {
    // Random bits spread the values over the whole exponent range. Patterns that form NaN or an
    // infinity are skipped, so the loop may add fewer than 4000.
    double value = std::bit_cast<double>(random());
    if (!std::isfinite(value)) continue;
    numbers.push_back(value);
  }
  // Decimal texts of a few digits, which is what the bundle's data holds.
  for (int i = 0; i < 2000; ++i) {
    const double mantissa = static_cast<double>(random() % 100000000);
    // Exponents run from -30 to 29, which puts results on both sides of the two switches to
    // exponent form.
    const int exponent = static_cast<int>(random() % 60) - 30;
    numbers.push_back(mantissa * std::pow(10.0, exponent));
  }
  Json hex = Json::array();
  for (double value : numbers) hex.push_back(bits_hex(value));

  // Near misses are mixed in and must survive trimming: U+0085, U+180E, U+200B, U+2060 and U+001F.
  std::vector<char32_t> candidates = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x180E,
                                      0x2028, 0x2029, 0x202F, 0x205F, 0x3000, 0xFEFF, 0x200B, 0x2060, 0x1F};
  for (char32_t cp = 0x2000; cp <= 0x200A; ++cp) candidates.push_back(cp);
  std::vector<std::string> texts = {"", " ", "a", " a b ", "\u00e9t\u00e9"};
  for (char32_t cp : candidates) {
    // Places the candidate at both ends, then alone, then among ordinary blanks. The last shape
    // shows that trimming passes through a mixed run and keeps the blank inside the text.
    texts.push_back(utf8(cp) + "x" + utf8(cp));
    texts.push_back(utf8(cp) + utf8(cp));
    texts.push_back(" " + utf8(cp) + "\u4e2d " + utf8(cp) + utf8(0x20));
  }
  Json trim = Json::array();
  for (const auto& text : texts) trim.push_back(text);

  // "1e-400" underflows to zero when read and so counts as false, while the strings "0" and
  // "false" are not empty and count as true. The last two numbers need the full unsigned and
  // signed 64-bit ranges.
  const std::vector<std::string> values = {"null", "true", "false", "0", "-0", "0.0", "1", "-1", "0.5", "1e-400",
                                           "\"\"", "\" \"", "\"0\"", "\"false\"", "[]", "[0]", "{}", "{\"a\":0}",
                                           "18446744073709551615", "-9223372036854775808"};
  Json truthy = Json::array();
  for (const auto& text : values) truthy.push_back(text);

  const Json node = run_node_oracle(Json{{"numbers", hex}, {"trim", trim}, {"truthy", truthy}});
  // The sizes are asserted first, so a short answer stops the test before the loop indexes past
  // its end.
  ASSERT_EQ(node["numbers"].size(), numbers.size());
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    EXPECT_EQ(js_number_to_string(numbers[i]), node["numbers"][i].get<std::string>()) << hex[i];
  }
  ASSERT_EQ(node["trimmed"].size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(std::string(trim_js_whitespace(texts[i])), node["trimmed"][i].get<std::string>()) << trim[i].dump();
  }
  ASSERT_EQ(node["truthy"].size(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(is_js_truthy(Json::parse(values[i])), node["truthy"][i].get<bool>()) << values[i];
  }
}

}  // namespace
}  // namespace vx
