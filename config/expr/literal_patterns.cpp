#include "config/expr/literal_patterns.h"

#include <re2/re2.h>

#include <algorithm>
#include <string>

#include "config/expr_syntax/unicode.h"

namespace vx::expr {
namespace {

// Function-local statics: compiled on first use, thread-safe, never freed.
const RE2& compiled(std::string_view text) {
  // One slot per pattern text; the address of the text identifies it.
  if (text.data() == YAML11_SEXAGESIMAL_PATTERN.data()) {
    static const RE2 kSexagesimal{YAML11_SEXAGESIMAL_PATTERN};
    return kSexagesimal;
  }
  if (text.data() == YAML11_TIMESTAMP_PATTERN.data()) {
    static const RE2 kTimestamp{YAML11_TIMESTAMP_PATTERN};
    return kTimestamp;
  }
  static const RE2 kFloat{YAML11_FLOAT_PATTERN};
  return kFloat;
}

bool full_match(std::string_view pattern, std::string_view text) { return RE2::FullMatch(text, compiled(pattern)); }

bool blank(std::string_view text) {
  std::u32string cps = text_to_code_points(text);
  return std::all_of(cps.begin(), cps.end(), [](char32_t c) { return is_white_space(c); });
}

}  // namespace

bool matches_yaml11_sexagesimal(std::string_view text) { return full_match(YAML11_SEXAGESIMAL_PATTERN, text); }
bool matches_yaml11_float(std::string_view text) { return full_match(YAML11_FLOAT_PATTERN, text); }

std::optional<TimestampParts> match_yaml11_timestamp(std::string_view text) {
  const RE2& re = compiled(YAML11_TIMESTAMP_PATTERN);
  std::array<re2::StringPiece, 8> groups;
  std::array<RE2::Arg, 8> args;
  std::array<const RE2::Arg*, 8> arg_ptrs;
  for (std::size_t i = 0; i < 8; ++i) {
    args[i] = RE2::Arg(&groups[i]);
    arg_ptrs[i] = &args[i];
  }
  if (!RE2::FullMatchN(text, re, arg_ptrs.data(), 8)) return std::nullopt;
  TimestampParts parts;
  for (std::size_t i = 0; i < 8; ++i) parts[i] = std::string_view(groups[i].data(), groups[i].size());
  return parts;
}

vx::Status check_shadow_tls_handshake(std::string_view listener_name,
                                      const config::ShadowTlsHandshakeOptions& handshake) {
  std::string prefix = "listener '" + std::string(listener_name) + "': shadow-tls handshake.";
  if (handshake.dest.empty()) return vx::Error{"invalid_config", prefix + "dest is required"};
  if (handshake.proxy && blank(*handshake.proxy)) {
    return vx::Error{"invalid_config", prefix + "proxy must not be blank"};
  }
  return vx::ok_status();
}

}  // namespace vx::expr
