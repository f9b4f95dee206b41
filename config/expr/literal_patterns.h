#pragma once
// The YAML 1.1 number-like and date-like scalar patterns of the YAML text
// writer (the number literals of the language are in
// config/expr_syntax/numbers.h), and the check of one shadow-tls handshake
// target of a listener.
//
// Each pattern is compiled once, on first use, and shared by every thread
// for the life of the process.

#include <array>
#include <optional>
#include <string_view>

#include "common/result.h"
#include "config/expr_syntax/numbers.h"
#include "config/model/listener_model.h"

namespace vx::expr {

inline constexpr std::string_view YAML11_SEXAGESIMAL_PATTERN = R"(^[-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+(?:\.[0-9_]*)?$)";
inline constexpr std::string_view YAML11_TIMESTAMP_PATTERN =
    R"(^([0-9]{4})-([0-9]{1,2})-([0-9]{1,2})(?:([Tt ])([0-9]{1,2}):([0-9]{1,2}):([0-9]{1,2})(?:[.,][0-9]+)?(Z|[+-][0-9]{2}:[0-9]{2})?)?$)";
inline constexpr std::string_view YAML11_FLOAT_PATTERN = R"(^[-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?$)";

bool matches_yaml11_sexagesimal(std::string_view text);
bool matches_yaml11_float(std::string_view text);

// The eight captures of the timestamp pattern (year, month, day, separator,
// hour, minute, second, zone); a group that took no part is empty.
using TimestampParts = std::array<std::string_view, 8>;
std::optional<TimestampParts> match_yaml11_timestamp(std::string_view text);

// One handshake target of a shadow-tls listener: "dest" required, a given
// "proxy" not blank. The messages name the listener.
vx::Status check_shadow_tls_handshake(std::string_view listener_name,
                                      const config::ShadowTlsHandshakeOptions& handshake);

}  // namespace vx::expr
