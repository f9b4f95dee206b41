#include "config/expr_syntax/numbers.h"

#include <algorithm>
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


// strtod in the C locale whatever the process locale is; it rounds decimal
// texts correctly.
double strtod_c(const std::string& text) {
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return strtod_l(text.c_str(), nullptr, c_locale);
}

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

constexpr std::int64_t kExponentCap = 1'000'000'000;

// A text the hexadecimal pattern accepted, as M x 2^(E - 4F) rounded to the
// nearest double, ties to even. The exponent counts as at most 1,000,000,000
// in size, whatever is written, so a mantissa of enough digits can bring a
// larger written exponent back into range; strtod would take the written one.
// The mantissa is never held whole: only its first 16 significant digits take
// part in the retained bits and the rounding bit, and whether any later digit
// is not zero decides a tie.
vx::Result<double> read_hex_float(std::string_view text) {
  std::size_t i = 0;
  const bool negative = text[i] == '-';
  if (text[i] == '+' || text[i] == '-') ++i;
  i += 2;  // "0x"
  std::uint64_t top = 0;         // the first significant digits of M
  std::int64_t top_digits = 0;   // how many of them, at most 16
  std::int64_t significant = 0;  // digits from the first one not zero to the last
  bool rest_nonzero = false;     // a digit not zero past the first 16
  std::int64_t fraction_digits = 0;
  bool after_point = false;
  for (; text[i] != 'p' && text[i] != 'P'; ++i) {
    const char c = text[i];
    if (c == '_') continue;
    if (c == '.') {
      after_point = true;
      continue;
    }
    if (after_point) ++fraction_digits;
    const int d = hex_digit_value(c);
    if (significant == 0 && d == 0) continue;
    ++significant;
    if (top_digits < 16) {
      top = top << 4 | static_cast<std::uint64_t>(d);
      ++top_digits;
    } else if (d != 0) {
      rest_nonzero = true;
    }
  }
  ++i;  // 'p'
  bool exponent_negative = false;
  if (text[i] == '+' || text[i] == '-') exponent_negative = text[i++] == '-';
  std::int64_t exponent = 0;
  for (; i < text.size(); ++i) {
    if (text[i] == '_') continue;
    exponent = std::min(exponent * 10 + (text[i] - '0'), kExponentCap);
  }
  if (exponent_negative) exponent = -exponent;
  if (significant == 0) return negative ? -0.0 : 0.0;

  // M = top x 16^(significant - top_digits) + what the later digits add.
  const std::int64_t below_top = 4 * (significant - top_digits);
  const std::int64_t bits = below_top + std::bit_width(top);
  const std::int64_t scale = exponent - 4 * fraction_digits;  // weight of M's lowest bit
  const std::int64_t leading = bits + scale - 1;
  if (leading > 1023) return expr_error("override-expr number is out of range");
  const std::int64_t lowest_kept = std::max<std::int64_t>(leading - 52, -1074);
  // The bits of `top` from this position up are kept; the one below rounds.
  const std::int64_t shift = lowest_kept - scale - below_top;
  std::uint64_t kept = 0;
  bool round_bit = false;
  bool sticky = rest_nonzero;
  if (shift <= 0) {
    kept = top << -shift;  // fewer than 53 bits: exact
  } else if (shift <= 64) {
    kept = shift == 64 ? 0 : top >> shift;
    round_bit = (top >> (shift - 1)) & 1;
    sticky = sticky || (top & ((std::uint64_t{1} << (shift - 1)) - 1)) != 0;
  } else {
    sticky = true;  // all of M lies below the rounding bit
  }
  if (round_bit && (sticky || (kept & 1))) ++kept;
  std::int64_t weight = lowest_kept;
  if (kept == (std::uint64_t{1} << 53)) {
    kept >>= 1;
    ++weight;
    if (weight + 52 > 1023) return expr_error("override-expr number is out of range");
  }
  const double magnitude = std::ldexp(static_cast<double>(kept), static_cast<int>(weight));
  return negative ? -magnitude : magnitude;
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
  if (matches_hex_float_literal(text)) return read_hex_float(text);
  if (matches_decimal_literal(text)) {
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
