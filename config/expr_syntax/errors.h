#pragma once
// The error value of the override language and the bound on the height of a
// parsed expression, shared by its reader and its evaluator.

#include <cstddef>
#include <string>

#include "common/result.h"

namespace vx::expr {

inline vx::Error expr_error(std::string message) { return vx::Error{"override_expr", std::move(message)}; }

// Height of a parsed expression: a hostile program fails to parse instead of
// exhausting the stack of the parser or the evaluator.
inline constexpr std::size_t kMaxExprDepth = 512;

}  // namespace vx::expr
