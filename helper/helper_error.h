#pragma once
// The installer helper's failure value: the exit code that names the failing
// step and the message printed on standard error.

#include <cassert>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "common/result.h"

namespace vx::helper {

struct HelperError {
  std::uint32_t exit_code = 0;
  std::string message;

  bool operator==(const HelperError&) const = default;
};

inline HelperError helper_error(std::uint32_t exit_code, std::string message) {
  return HelperError{exit_code, std::move(message)};
}

template <typename T>
using HelperResult = Result<T, HelperError>;

struct Done {};
using HelperStatus = HelperResult<Done>;
inline HelperStatus helper_ok() { return Done{}; }

}  // namespace vx::helper

// The generic propagation macros work for any Result error type.
#define VX_HELPER_TRY(expr) VX_TRY(expr)
#define VX_HELPER_ASSIGN_OR_RETURN(lhs, expr) VX_ASSIGN_OR_RETURN(lhs, expr)
