#pragma once
// The few ECMAScript value rules the native side must share with the bundle's
// script, so both sides form the same texts: Number-to-String, String.prototype
// .trim and truthiness of JSON values.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vx {

// ECMAScript Number::toString(x) in radix 10: shortest round-trip digits, no
// fraction on integral values, exponent form from 1e21 up and below 1e-6,
// "-0" as "0", and "NaN", "Infinity", "-Infinity".
std::string js_number_to_string(double value);

// True for the code points String.prototype.trim removes: U+0009 to U+000D,
// U+0020, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000 and U+FEFF (U+0085 is not white space there).
bool is_js_white_space(char32_t cp);

// String.prototype.trim over valid UTF-8 text.
std::string_view trim_js_whitespace(std::string_view text);

// ToBoolean of a JSON value: false for null, false, a zero or NaN number and
// the empty string; true for every other value, arrays and objects included.
bool is_js_truthy(const nlohmann::ordered_json& value);

}  // namespace vx
