#include "config/expr_syntax/numbers.h"

#include <bit>
#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <locale.h>

#include <re2/re2.h>

#include "common/utf8.h"
#include "config/expr_syntax/errors.h"
#include "config/expr_syntax/quoted.h"

namespace vx::expr {
namespace {


// strtod in the C locale whatever the process locale is; it rounds correctly,
// hexadecimal forms included, and saturates huge exponents the same way.
double strtod_c(const std::string& text) {
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return strtod_l(text.c_str(), nullptr, c_locale);
}

std::string without_underscores(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != '_') out.push_back(c);
  }
  return out;
}

}  // namespace

bool matches_decimal_literal(std::string_view text) {
  static const RE2 kDecimal{DECIMAL_LITERAL_PATTERN};
  return RE2::FullMatch(text, kDecimal);
}

bool matches_hex_float_literal(std::string_view text) {
  static const RE2 kHex{HEX_FLOAT_LITERAL_PATTERN};
  return RE2::FullMatch(text, kHex);
}

double canonical_nan() { return std::bit_cast<double>(kCanonicalNanBits); }

vx::Result<double> parse_override_float(std::string_view text) {
  if (equals_ascii_nocase(text, "nan")) return canonical_nan();
  {
    std::string_view rest = text;
    bool negative = false;
    if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
      negative = rest.front() == '-';
      rest.remove_prefix(1);
    }
    if (equals_ascii_nocase(rest, "inf") || equals_ascii_nocase(rest, "infinity")) {
      return negative ? -HUGE_VAL : HUGE_VAL;
    }
  }
  if (matches_hex_float_literal(text) || matches_decimal_literal(text)) {
    double d = strtod_c(without_underscores(text));
    if (std::isinf(d)) return expr_error("override-expr number is out of range");
    return d;
  }
  return expr_error("override-expr invalid number " + quoted_debug_text(text));
}

vx::Result<std::uint32_t> parse_decimal_u32(std::string_view s) {
  if (s.empty()) return expr_error("cannot parse integer from empty string");
  if (s.front() == '+') {
    s.remove_prefix(1);
    if (s.empty()) return expr_error("invalid digit found in string");
  }
  std::uint32_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return expr_error("invalid digit found in string");
    if (__builtin_mul_overflow(value, 10u, &value) ||
        __builtin_add_overflow(value, static_cast<std::uint32_t>(c - '0'), &value)) {
      return expr_error("number too large to fit in target type");
    }
  }
  return value;
}

vx::Result<std::int64_t> parse_i64_radix(std::string_view s, int radix) {
  if (s.empty()) return expr_error("cannot parse integer from empty string");
  bool negative = false;
  if (s.front() == '+' || s.front() == '-') {
    negative = s.front() == '-';
    s.remove_prefix(1);
    if (s.empty()) return expr_error("invalid digit found in string");
  }
  std::int64_t value = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'z') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'Z') {
      d = c - 'A' + 10;
    } else {
      d = 99;
    }
    if (d >= radix) return expr_error("invalid digit found in string");
    std::int64_t next;
    if (__builtin_mul_overflow(value, radix, &next) ||
        (negative ? __builtin_sub_overflow(next, d, &next) : __builtin_add_overflow(next, d, &next))) {
      return expr_error(negative ? "number too small to fit in target type" : "number too large to fit in target type");
    }
    value = next;
  }
  return value;
}

namespace {

std::string to_chars_text(double d, std::chars_format format) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, format);
  return std::string(buf, r.ptr);
}

}  // namespace

std::string float_scalar_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  double m = std::fabs(d);
  if (m < 1e-4 || m >= 1e6) return to_chars_text(d, std::chars_format::scientific);
  return to_chars_text(d, std::chars_format::fixed);
}

std::string float_exponent_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  std::string t = to_chars_text(d, std::chars_format::scientific);
  auto e = t.find('e');
  if (e != std::string::npos) t[e] = 'E';
  return t;
}

}  // namespace vx::expr
