#pragma once
// The smallest reading of provider override expressions that the provider
// readers need: an expression is split into tokens and must parse as a
// non-empty, bracket-balanced token list. Failures begin "override-expr ".
// The full expression language (evaluation, mapping rules) belongs to the
// configuration checks and replaces this parser there.

#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace vx::config {

enum class OverrideTokenKind : std::uint8_t { kPath, kIdent, kString, kNumber, kSymbol };

struct OverrideToken {
  OverrideTokenKind kind = OverrideTokenKind::kSymbol;
  std::string text;
  bool operator==(const OverrideToken&) const = default;
};

struct OverrideExpr {
  std::vector<OverrideToken> tokens;
  bool operator==(const OverrideExpr&) const = default;
};

Result<std::vector<OverrideToken>> tokenize_override_expr(std::string_view text);
Result<OverrideExpr> parse_override_expr(std::vector<OverrideToken> tokens);

}  // namespace vx::config
