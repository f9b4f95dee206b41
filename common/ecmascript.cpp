/*
 * Forms number texts, trims text and judges truthiness by JavaScript's rules. Number formatting
 * takes the shortest digits from std::to_chars and lays them out again around a computed decimal
 * point. Trimming hands the white space test to a code point helper, and truthiness branches on
 * the stored JSON type. The functions share no state.
 */
#include "common/ecmascript.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "common/utf8.h"

namespace vx {

std::string js_number_to_string(double value) {
  if (std::isnan(value)) return "NaN";
  // -0.0 compares equal to 0, so it leaves here before the sign is handled.
  if (value == 0) return "0";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  std::string out;
  if (value < 0) {
    out.push_back('-');
    value = -value;
  }
  // to_chars gives the shortest digits that read back as the value, and among
  // those the closest, which is what ECMAScript asks for: "d.ddde+XX".
  char buffer[64];
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view scientific(buffer, static_cast<std::size_t>(written.ptr - buffer));
  const std::size_t e = scientific.find('e');
  std::string digits;
  for (char c : scientific.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  // The copy supplies the terminator atoi needs, since to_chars writes none. atoi accepts the sign
  // and leading zeros, so "-07" gives -7.
  const int exponent = std::atoi(std::string(scientific.substr(e + 1)).c_str());
  // For 123.456 the scientific text is "1.23456e+02": digits "123456", k = 6 and n = 3, so the
  // point goes after "123".
  const int k = static_cast<int>(digits.size());
  const int n = exponent + 1;  // the decimal point stands after n digits
  // 1e20 has k = 1 and n = 21, so 20 zeros follow the digit. 1e21 has n = 22 and takes the
  // exponent form.
  if (k <= n && n <= 21) {
    out += digits;
    out.append(static_cast<std::size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    out.append(digits, 0, static_cast<std::size_t>(n));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(n));
  } else if (-6 < n && n <= 0) {
    // 1e-6 has n = -5, which puts five zeros before the digit: "0.000001". 1e-7 has n = -6 and
    // takes the exponent form.
    out += "0.";
    out.append(static_cast<std::size_t>(-n), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (k > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    // n - 1 is the exponent again, now written without leading zeros: "e-07" becomes "e-7".
    out += n - 1 < 0 ? "e-" : "e+";
    out += std::to_string(std::abs(n - 1));
  }
  return out;
}

bool is_js_white_space(char32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000: case 0xFEFF:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view trim_js_whitespace(std::string_view text) { return trim_code_points(text, &is_js_white_space); }

bool is_js_truthy(const nlohmann::ordered_json& value) {
  switch (value.type()) {
    case nlohmann::ordered_json::value_t::boolean: return value.get<bool>();
    case nlohmann::ordered_json::value_t::number_integer: return value.get<std::int64_t>() != 0;
    case nlohmann::ordered_json::value_t::number_unsigned: return value.get<std::uint64_t>() != 0;
    case nlohmann::ordered_json::value_t::number_float: {
      const double number = value.get<double>();
      // NaN compares unequal to 0, so it needs its own test to count as false.
      return number != 0 && !std::isnan(number);
    }
    case nlohmann::ordered_json::value_t::string: return !value.get_ref<const std::string&>().empty();
    case nlohmann::ordered_json::value_t::array:
    case nlohmann::ordered_json::value_t::object:
    case nlohmann::ordered_json::value_t::binary: return true;
    case nlohmann::ordered_json::value_t::null:
    case nlohmann::ordered_json::value_t::discarded: return false;
  }
  // Reached just for a type value outside the listed ones, so that all paths return.
  return false;
}

}  // namespace vx
