#include "config/model/read_error.h"

#include "common/json_reader.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <vector>

namespace vx::config {
namespace {

// Shortest round-trip digits and the power of ten of the last digit.
void shortest_digits(double value, std::string& digits, int& exponent) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  (void)ec;
  std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  std::size_t e = text.find('e');
  std::string_view mantissa = text.substr(0, e);
  int exp10 = 0;
  std::string_view exp_text = text.substr(e + 1);
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);
  digits.clear();
  for (char c : mantissa) {
    if (c >= '0' && c <= '9') digits += c;
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  exponent = exp10 - static_cast<int>(digits.size()) + 1;
}

std::string positional(const std::string& digits, int exponent) {
  std::string out;
  int point = static_cast<int>(digits.size()) + exponent;  // digits before the point
  if (exponent >= 0) {
    out = digits + std::string(static_cast<std::size_t>(exponent), '0');
  } else if (point > 0) {
    out = digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  } else {
    out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  }
  return out;
}

Error typed(std::string_view lead, std::string_view found, std::string_view expected) {
  std::string m(lead);
  m += found;
  m += ", expected ";
  m += expected;
  return read_error(std::move(m));
}

}  // namespace

Error read_error(std::string message) { return Error{std::string(kInvalidConfigCode), std::move(message)}; }

std::string format_number(const YamlValue& number) {
  switch (number.kind()) {
    case YamlKind::kUnsigned:
    case YamlKind::kNegative:
    case YamlKind::kBigInteger:
      return decimal_integer_text(number);
    case YamlKind::kFloat:
      return json::format_float(number.as_float());
    default:
      return std::string();
  }
}

std::string format_float_yaml(double value) {
  if (std::isnan(value)) return ".nan";
  if (std::isinf(value)) return value < 0 ? "-.inf" : ".inf";
  std::string out = std::signbit(value) ? "-" : "";
  if (value == 0) return out + "0.0";
  std::string digits;
  int exponent = 0;
  shortest_digits(std::fabs(value), digits, exponent);
  int length = static_cast<int>(digits.size());
  int point = length + exponent;
  if (exponent >= 0 && point <= 16) {
    out += digits + std::string(static_cast<std::size_t>(exponent), '0') + ".0";
  } else if (point > 0 && point <= 16) {
    out += positional(digits, exponent);
  } else if (point > -5 && point <= 0) {
    out += positional(digits, exponent);
  } else {
    out += digits.front();
    if (length > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += std::to_string(point - 1);
  }
  return out;
}

std::string debug_quote(std::string_view text) { return json::quote_string(text); }

std::string describe_found(const YamlValue& value) {
  switch (value.kind()) {
    case YamlKind::kNull: return "unit value";
    case YamlKind::kBool: return value.as_bool() ? "boolean `true`" : "boolean `false`";
    case YamlKind::kUnsigned:
    case YamlKind::kNegative:
    case YamlKind::kBigInteger: return "integer `" + format_number(value) + "`";
    case YamlKind::kFloat: return "floating point `" + format_number(value) + "`";
    case YamlKind::kString: return "string " + debug_quote(value.text());
    case YamlKind::kSequence: return "sequence";
    case YamlKind::kMapping: return "map";
    case YamlKind::kTagged: return "enum";
  }
  return "unit value";
}

std::string describe_found_redacted(const YamlValue& value) {
  switch (value.kind()) {
    case YamlKind::kBool: return "boolean";
    case YamlKind::kUnsigned:
    case YamlKind::kNegative:
    case YamlKind::kBigInteger: return "integer";
    case YamlKind::kFloat: return "floating point";
    case YamlKind::kString: return "string";
    default: return describe_found(value);
  }
}

Error invalid_type(const YamlValue& found, std::string_view expected) {
  return typed("invalid type: ", describe_found(found), expected);
}
Error invalid_type_redacted(const YamlValue& found, std::string_view expected) {
  return typed("invalid type: ", describe_found_redacted(found), expected);
}
Error invalid_type_text(std::string_view found, std::string_view expected) {
  return typed("invalid type: ", found, expected);
}
Error invalid_value(const YamlValue& found, std::string_view expected) {
  return typed("invalid value: ", describe_found(found), expected);
}
Error invalid_value_text(std::string_view found, std::string_view expected) {
  return typed("invalid value: ", found, expected);
}
Error invalid_length(std::size_t length, std::string_view expected) {
  return read_error("invalid length " + std::to_string(length) + ", expected " + std::string(expected));
}
Error missing_field(std::string_view key) { return read_error("missing field `" + std::string(key) + "`"); }
Error duplicate_field(std::string_view key) { return read_error("duplicate field `" + std::string(key) + "`"); }

std::string expected_names(std::span<const std::string_view> names) {
  return json::one_of(std::vector<std::string_view>(names.begin(), names.end()));
}

Error unknown_field(std::string_view key, std::span<const std::string_view> expected) {
  return read_error(json::unknown_field_message(key, std::vector<std::string_view>(expected.begin(), expected.end())));
}

Error unknown_variant(std::string_view name, std::span<const std::string_view> expected) {
  return read_error(
      json::unknown_variant_message(name, std::vector<std::string_view>(expected.begin(), expected.end())));
}
Error unknown_variant(std::string_view name, std::initializer_list<std::string_view> expected) {
  return unknown_variant(name, std::span<const std::string_view>(expected.begin(), expected.size()));
}

Error untagged_no_match(std::string_view type_name) {
  return read_error("data did not match any variant of untagged enum " + std::string(type_name));
}

Error tagged_enum_input() { return read_error("untagged and internally tagged enums do not support enum input"); }

}  // namespace vx::config
