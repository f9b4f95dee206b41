#pragma once
// Number texts of the override language: float reading with '_' separators and
// exact hexadecimal floats, integer reading with the standard messages, and the
// shortest float texts.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace vx::expr {

// The number literals the reader accepts: decimal with single '_' between
// digits, and hexadecimal floats with a binary exponent.
inline constexpr std::string_view DECIMAL_LITERAL_PATTERN =
    R"(^[+-]?(?:[0-9](?:_?[0-9])*(?:\.(?:[0-9](?:_?[0-9])*)?)?|\.[0-9](?:_?[0-9])*)(?:[eE][+-]?[0-9](?:_?[0-9])*)?$)";
inline constexpr std::string_view HEX_FLOAT_LITERAL_PATTERN =
    R"(^[+-]?0[xX](?:_?[0-9a-fA-F](?:_?[0-9a-fA-F])*(?:\.(?:[0-9a-fA-F](?:_?[0-9a-fA-F])*)?)?|\.[0-9a-fA-F](?:_?[0-9a-fA-F])*)[pP][+-]?[0-9](?:_?[0-9])*$)";
// Each compiled once, on first use, and shared by every thread.
bool matches_decimal_literal(std::string_view text);
bool matches_hex_float_literal(std::string_view text);

vx::Result<double> parse_override_float(std::string_view text);

// Signed 64-bit reading with an optional sign; fails with "cannot parse integer
// from empty string", "invalid digit found in string", "number too large to fit
// in target type" or "number too small to fit in target type".
vx::Result<std::int64_t> parse_i64_radix(std::string_view text, int radix);

// Unsigned 32-bit reading: an optional '+', then one or more ASCII digits,
// at most 4294967295; the messages as for parse_i64_radix.
vx::Result<std::uint32_t> parse_decimal_u32(std::string_view text);

// Positional between 1e-4 and 1e6, else shortest mantissa with e+NN.
std::string float_scalar_text(double d);
// Shortest round-trip mantissa, 'E', signed exponent of at least two digits
// (1.5E+00), or NaN, +Inf, -Inf: also a float given where a provider
// override takes a text.
std::string float_exponent_text(double d);

inline constexpr std::uint64_t kCanonicalNanBits = 0x7ff8000000000000ULL;
double canonical_nan();

}  // namespace vx::expr
