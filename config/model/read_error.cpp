#include "config/model/read_error.h"

#include <charconv>
#include <cmath>
#include <cstdio>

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
      return std::to_string(number.as_unsigned());
    case YamlKind::kNegative:
      return std::to_string(number.as_negative());
    case YamlKind::kFloat: {
      double f = number.as_float();
      if (std::isnan(f)) return "NaN";
      if (std::isinf(f)) return f < 0 ? "-inf" : "inf";
      std::string digits;
      int exponent = 0;
      shortest_digits(std::fabs(f), digits, exponent);
      std::string out = std::signbit(f) ? "-" : "";
      out += f == 0 ? "0" : positional(digits, exponent);
      if (out.find('.') == std::string::npos) out += ".0";
      return out;
    }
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

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  char buf[16];
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '\t': out += "\\t"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '"': out += "\\\""; ++i; continue;
      case '\0': out += "\\0"; ++i; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
      std::snprintf(buf, sizeof buf, "\\u{%x}", c);
      out += buf;
      ++i;
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // Invisible code points (C1 controls, format and separator characters)
    // are shown escaped so a message never hides part of the text.
    std::size_t len = (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    if (i + len > text.size()) len = 1;
    std::uint32_t cp = len == 1 ? c : (c & (0x7f >> len));
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3f);
    bool invisible = (cp >= 0x80 && cp <= 0x9f) || cp == 0xad || (cp >= 0x200b && cp <= 0x200f) ||
                     (cp >= 0x2028 && cp <= 0x202e) || (cp >= 0x2060 && cp <= 0x2064) || cp == 0xfeff;
    if (invisible) {
      std::snprintf(buf, sizeof buf, "\\u{%x}", cp);
      out += buf;
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string describe_found(const YamlValue& value) {
  switch (value.kind()) {
    case YamlKind::kNull: return "unit value";
    case YamlKind::kBool: return value.as_bool() ? "boolean `true`" : "boolean `false`";
    case YamlKind::kUnsigned:
    case YamlKind::kNegative: return "integer `" + format_number(value) + "`";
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
    case YamlKind::kNegative: return "integer";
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
  auto tick = [](std::string_view n) {
    std::string t(1, '`');
    t.append(n);
    t += '`';
    return t;
  };
  if (names.empty()) return "nothing";  // never raised: every table names something
  if (names.size() == 1) return tick(names[0]);
  if (names.size() == 2) return tick(names[0]) + " or " + tick(names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += tick(names[i]);
  }
  return out;
}

Error unknown_field(std::string_view key, std::span<const std::string_view> expected) {
  std::string m = "unknown field `" + std::string(key) + "`, expected ";
  if (expected.empty()) {
    m = "unknown field `" + std::string(key) + "`, there are no fields";
  } else {
    m += expected_names(expected);
  }
  return read_error(std::move(m));
}

Error unknown_variant(std::string_view name, std::span<const std::string_view> expected) {
  return read_error("unknown variant `" + std::string(name) + "`, expected " + expected_names(expected));
}
Error unknown_variant(std::string_view name, std::initializer_list<std::string_view> expected) {
  return unknown_variant(name, std::span<const std::string_view>(expected.begin(), expected.size()));
}

Error untagged_no_match(std::string_view type_name) {
  return read_error("data did not match any variant of untagged enum " + std::string(type_name));
}

Error tagged_enum_input() { return read_error("untagged and internally tagged enums do not support enum input"); }

}  // namespace vx::config
