/*
 * Carries the outcome of a step back through the helper's calls: a HelperResult holds either the
 * step's value or a HelperError. Callers ask ok() before they read either one, and the two macros
 * do that check and hand the error to the enclosing function's caller, so a failure travels up
 * with its code unchanged. HelperStatus is the same type for steps that have nothing to return.
 */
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

// The asserts vanish in a build with NDEBUG; reading the wrong side then still throws
// std::bad_variant_access from std::get.
template <typename T>
class [[nodiscard]] HelperResult {
 public:
  HelperResult(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  HelperResult(HelperError error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return state_.index() == 0; }
  T& value() & {
    assert(ok());
    return std::get<0>(state_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(state_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(state_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const HelperError& error() const& {
    assert(!ok());
    return std::get<1>(state_);
  }
  HelperError&& error() && {
    assert(!ok());
    return std::get<1>(std::move(state_));
  }

 private:
  std::variant<T, HelperError> state_;
};

struct Done {};
using HelperStatus = HelperResult<Done>;
inline HelperStatus helper_ok() { return Done{}; }

}  // namespace vx::helper

// Evaluates expr once. The error converts implicitly to the return type, so the enclosing function
// may return a HelperResult of another T.
#define VX_HELPER_TRY(expr)                         \
  do {                                              \
    auto vx_helper_try_ = (expr);                   \
    if (!vx_helper_try_.ok()) {                     \
      return std::move(vx_helper_try_).error();     \
    }                                               \
  } while (false)

// Several statements without a block, because lhs may declare a variable that the following code
// uses; it therefore cannot be the unbraced body of an if.
#define VX_HELPER_ASSIGN_IMPL_(tmp, lhs, expr) \
  auto tmp = (expr);                           \
  if (!tmp.ok()) {                             \
    return std::move(tmp).error();             \
  }                                            \
  lhs = std::move(tmp).value()
#define VX_HELPER_ASSIGN_OR_RETURN(lhs, expr) VX_HELPER_ASSIGN_IMPL_(VX_CONCAT_(vx_helper_result_, __LINE__), lhs, expr)
