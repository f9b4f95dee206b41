/*
 * Converts a JSON value of whatever type to text, a truth value or a number by testing its stored
 * type, with a default where no reading fits. The integer readers form a chain: the 32-bit ones
 * narrow the 64-bit result, which goes through the floating-point reader for fractions and
 * strings.
 */
#include "platform/js_value.h"

#include <charconv>
#include <cmath>

namespace vx::platform {

namespace {

constexpr std::string_view kWhiteSpace = " \t\r\n\f\v";

std::optional<double> number_of_text(std::string_view text) {
  auto first = text.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) return std::nullopt;
  auto last = text.find_last_not_of(kWhiteSpace);
  text = text.substr(first, last - first + 1);
  double number = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  // from_chars stops at the first character it cannot use, so without the end check "8080x" would
  // read as 8080. A leading plus or an overflow such as "1e400" also gives none.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return number;
}

}  // namespace

std::string js_string(const JsValue& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "null";
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  if (value.is_number()) return value.dump();
  return {};
}

bool js_boolean(const JsValue& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_integer()) return value.get<std::int64_t>() != 0;
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() != 0;
  if (value.is_number_float()) {
    double number = value.get<double>();
    return !std::isnan(number) && number != 0;
  }
  if (value.is_string()) {
    std::string lower = value.get<std::string>();
    // Only ASCII letters are folded and nothing is trimmed: "Yes" is true, " yes " false.
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower == "true" || lower == "1" || lower == "yes" || lower == "y" || lower == "on";
  }
  if (value.is_object() || value.is_array()) return !value.empty();
  return false;
}

std::optional<double> js_number(const JsValue& value) {
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) return number_of_text(value.get_ref<const std::string&>());
  return std::nullopt;
}

std::int64_t js_int64(const JsValue& value) {
  // Kept out of double, which would round integers past 2^53.
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    auto number = value.get<std::uint64_t>();
    return number > static_cast<std::uint64_t>(INT64_MAX) ? 0 : static_cast<std::int64_t>(number);
  }
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  auto number = js_number(value);
  // Casting an out-of-range double is undefined. 2^63 is exact as a double and INT64_MAX is not,
  // hence >= at the top, while -2^63 itself passes. Strings such as "inf" parse, so isfinite is
  // needed too.
  if (!number || !std::isfinite(*number) || *number >= 9223372036854775808.0 || *number < -9223372036854775808.0) {
    return 0;
  }
  return static_cast<std::int64_t>(std::trunc(*number));
}

std::int32_t js_int32(const JsValue& value) { return static_cast<std::int32_t>(js_uint32(value)); }

std::uint32_t js_uint32(const JsValue& value) {
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(js_int64(value)) & 0xffffffffu);
}

}  // namespace vx::platform
