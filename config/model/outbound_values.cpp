// Value forms of the outbound records that no other section shares: UUID
// texts, bandwidth counts and integers given as a number or a text.

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "common/utf8.h"
#include "config/model/outbound_reading.h"
#include "config/model/outbounds.h"
#include "config/model/provider_values.h"
#include "config/model/read_error.h"
#include "config/model/record_reader.h"
#include "config/model/value_readers.h"

namespace vx::config::outbound {
namespace {

constexpr double kTwoTo64 = 18446744073709551616.0;
constexpr double kTwoTo63 = 9223372036854775808.0;

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::uint8_t hex_value(char c) {
  if (c <= '9') return static_cast<std::uint8_t>(c - '0');
  if (c >= 'a') return static_cast<std::uint8_t>(c - 'a' + 10);
  return static_cast<std::uint8_t>(c - 'A' + 10);
}

constexpr std::string_view kUrnPrefix = "urn:uuid:";
constexpr std::size_t kGroupLengths[] = {8, 4, 4, 4, 12};

bool framed_by_braces(std::string_view text) { return text.size() >= 2 && text.front() == '{' && text.back() == '}'; }

// The 32 digits of a hyphenated 36-character text, or none.
std::optional<std::array<std::uint8_t, 16>> hyphenated_bytes(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  std::string digits;
  digits.reserve(32);
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place != (text[i] == '-')) return std::nullopt;
    if (!hyphen_place) {
      if (!is_hex(text[i])) return std::nullopt;
      digits += text[i];
    }
  }
  std::array<std::uint8_t, 16> out{};
  for (std::size_t i = 0; i < 16; ++i) {
    out[i] = static_cast<std::uint8_t>(hex_value(digits[2 * i]) << 4 | hex_value(digits[2 * i + 1]));
  }
  return out;
}

std::optional<std::array<std::uint8_t, 16>> accepted_uuid(std::string_view text) {
  if (text.size() == 32) {
    std::array<std::uint8_t, 16> out{};
    for (std::size_t i = 0; i < 32; ++i) {
      if (!is_hex(text[i])) return std::nullopt;
    }
    for (std::size_t i = 0; i < 16; ++i) {
      out[i] = static_cast<std::uint8_t>(hex_value(text[2 * i]) << 4 | hex_value(text[2 * i + 1]));
    }
    return out;
  }
  if (text.size() == 36) return hyphenated_bytes(text);
  if (text.size() == 38 && framed_by_braces(text)) return hyphenated_bytes(text.substr(1, 36));
  if (text.size() == 45 && text.starts_with(kUrnPrefix)) return hyphenated_bytes(text.substr(9));
  return std::nullopt;
}

// The whole character that starts at byte `at` (YAML strings are valid UTF-8).
std::string_view character_at(std::string_view text, std::size_t at) {
  auto lead = static_cast<unsigned char>(text[at]);
  std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  return text.substr(at, length);
}

std::string describe_uuid_fault(std::string_view text) {
  const std::size_t n = text.size();
  std::string_view judged = text;
  std::size_t offset = 0;
  bool framed = false;
  if (n == 38 && framed_by_braces(text)) {
    judged = text.substr(1, 36);
    framed = true;
  } else if (n == 45 && text.starts_with(kUrnPrefix)) {
    judged = text.substr(9);
    framed = true;
  } else if (n == 36) {
    // judged whole
  } else if (framed_by_braces(text)) {
    judged = text.substr(1, n - 2);
    offset = 1;
    framed = true;
  } else if (text.starts_with(kUrnPrefix)) {
    judged = text.substr(9);
    offset = 9;
    framed = true;
  }
  if (n == 0 || n > 45) return "invalid length: found " + std::to_string(n);
  for (std::size_t i = 0; i < judged.size(); ++i) {
    if (!is_hex(judged[i]) && judged[i] != '-') {
      return "invalid character: found `" + std::string(character_at(judged, i)) + "` at " +
             std::to_string(offset + i);
    }
  }
  std::size_t hyphens = 0;
  for (char c : judged) hyphens += c == '-' ? 1 : 0;
  if (hyphens == 0 && !framed && n != 36) return "invalid length: found " + std::to_string(n);
  if (hyphens != 4) return "invalid group count: expected 5, found " + std::to_string(hyphens + 1);
  std::size_t start = 0;
  for (std::size_t group = 0; group < 5; ++group) {
    std::size_t end = judged.find('-', start);
    if (end == std::string_view::npos) end = judged.size();
    if (end - start != kGroupLengths[group]) {
      return "invalid group length in group " + std::to_string(group) + ": expected " +
             std::to_string(kGroupLengths[group]) + ", found " + std::to_string(end - start);
    }
    start = end + 1;
  }
  return "invalid length: found " + std::to_string(n);
}

Error bandwidth_text_error(std::string_view text) { return read_error("invalid bandwidth value: " + std::string(text)); }

// The decimal float grammar of bandwidth texts; from_chars alone is looser
// ("nan(1)", hexadecimal digits after "0x" in some forms) and refuses "+".
std::optional<double> parse_decimal_float(std::string_view text) {
  bool negative = false;
  std::string_view rest = text;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  if (equals_ascii_nocase(rest, "inf") || equals_ascii_nocase(rest, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (equals_ascii_nocase(rest, "nan")) return std::numeric_limits<double>::quiet_NaN();
  std::size_t i = 0;
  std::size_t int_digits = 0;
  std::size_t frac_digits = 0;
  while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') ++i, ++int_digits;
  if (i < rest.size() && rest[i] == '.') {
    ++i;
    while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return std::nullopt;
  if (i < rest.size() && (rest[i] == 'e' || rest[i] == 'E')) {
    ++i;
    if (i < rest.size() && (rest[i] == '+' || rest[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != rest.size()) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  if (end != rest.data() + rest.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves the value alone; strtod gives the overflowed infinity
    // or the underflowed zero (the grammar above rules out locale forms).
    value = std::strtod(std::string(rest).c_str(), nullptr);
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

// Rounded half away from zero; 2^64 itself saturates.
std::uint64_t round_to_u64(double value) {
  double r = std::round(value);
  if (r >= kTwoTo64) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(r);
}

bool outside_u64(double value) { return std::isnan(value) || std::isinf(value) || value < 0 || value > kTwoTo64; }

}  // namespace

Result<std::array<std::uint8_t, 16>> parse_uuid_text(std::string_view text) {
  if (auto bytes = accepted_uuid(text)) return *bytes;
  return read_error("UUID parsing failed: " + describe_uuid_fault(text));
}

Result<std::array<std::uint8_t, 16>> read_uuid(const YamlValue& value) {
  const YamlValue& v = drop_tags(value);
  // The UUID is the account's credential: a value of another kind is not echoed.
  if (!v.is_string()) return invalid_type_redacted(v, "a formatted UUID string");
  return parse_uuid_text(v.text());
}

Result<std::int64_t> read_native_integer_or_string(const YamlValue& v) {
  // A tagged value is a kind of its own here, refused like a boolean.
  switch (v.kind()) {
    case YamlKind::kNull: return std::int64_t{0};
    // The 64-bit pattern, as the integer text of the same value cannot give:
    // 2^64 - 1 reads as -1, which the later checks judge as any -1.
    case YamlKind::kUnsigned: return static_cast<std::int64_t>(v.as_unsigned());
    case YamlKind::kNegative: return v.as_negative();
    case YamlKind::kFloat: {
      double f = v.as_float();
      if (std::isnan(f)) return std::int64_t{0};
      if (f >= kTwoTo63) return std::numeric_limits<std::int64_t>::max();
      if (f <= -kTwoTo63) return std::numeric_limits<std::int64_t>::min();
      return static_cast<std::int64_t>(std::trunc(f));
    }
    // No 64-bit pattern holds it: it reads as the same integer written as a
    // text, which is out of range.
    case YamlKind::kBigInteger:
    case YamlKind::kString: return provider::parse_integer_text(v.text());
    default: return read_error("expected a native integer or integer string");
  }
}

Result<std::uint64_t> read_bandwidth_value(std::string_view text) {
  // The trim decodes UTF-8; texts from elsewhere than a YAML string may not be.
  if (!is_valid_utf8(text)) return bandwidth_text_error(text);
  std::string_view trimmed = trim_unicode_white_space(text);
  if (trimmed.empty()) return bandwidth_text_error(text);
  double multiplier = 1;
  switch (trimmed.back()) {
    case 'K': case 'k': multiplier = 1024; break;
    case 'M': case 'm': multiplier = 1048576; break;
    case 'G': case 'g': multiplier = 1073741824; break;
    default:
      if (trimmed.back() < '0' || trimmed.back() > '9') return bandwidth_text_error(text);
  }
  std::string_view number = trimmed;
  if (multiplier != 1) number = trim_unicode_white_space(number.substr(0, number.size() - 1));
  std::optional<double> parsed = parse_decimal_float(number);
  if (!parsed) return bandwidth_text_error(text);
  double product = *parsed * multiplier;
  if (outside_u64(product)) return read_error("bandwidth is outside the u64 range: " + std::string(text));
  return round_to_u64(product);
}

Result<std::uint64_t> read_brutal_bandwidth(const YamlValue& value) {
  const YamlValue& v = drop_tags(value);
  switch (v.kind()) {
    case YamlKind::kUnsigned: return v.as_unsigned();
    case YamlKind::kNegative: return read_error("bandwidth must be non-negative");
    case YamlKind::kBigInteger:
      if (v.text().front() == '-') return read_error("bandwidth must be non-negative");
      // Past 64 bits the count is its nearest double, held as a float's is.
      [[fallthrough]];
    case YamlKind::kFloat:
      if (outside_u64(number_as_double(v))) return read_error("bandwidth must be a finite u64 value");
      return round_to_u64(number_as_double(v));
    case YamlKind::kString: return read_bandwidth_value(v.text());
    default: return invalid_type(v, "a non-negative bandwidth or a string with K, M, or G suffix");
  }
}

}  // namespace vx::config::outbound
