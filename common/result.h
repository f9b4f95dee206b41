#pragma once
// Errors are values: every fallible operation returns Result<T>, whose error
// carries a stable snake_case code (reaches the bundle inside JSON results)
// and a message for people. Components whose failures carry more than text
// (the pipe client's ServiceError, the installer helper's exit codes) use
// Result<T, TheirError>.

#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace vx {

struct Error {
  std::string code;
  std::string message;

  bool operator==(const Error&) const = default;
};

inline Error make_error(std::string code, std::string message) {
  return Error{std::move(code), std::move(message)};
}

template <typename T, typename E = Error>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(E error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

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
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const E& error() const& {
    assert(!ok());
    return std::get<1>(state_);
  }
  E&& error() && {
    assert(!ok());
    return std::get<1>(std::move(state_));
  }

  template <typename U>
  T value_or(U&& fallback) const& {
    return ok() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  std::variant<T, E> state_;
};

template <typename E>
class [[nodiscard]] Result<void, E> {
 public:
  using error_type = E;

  Result() = default;
  Result(E error) : error_(std::move(error)), failed_(true) {}  // NOLINT

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const E& error() const& {
    assert(failed_);
    return error_;
  }
  E&& error() && {
    assert(failed_);
    return std::move(error_);
  }

 private:
  E error_{};
  bool failed_ = false;
};

using Status = Result<void>;

inline Status ok_status() { return Status(); }

}  // namespace vx

// Propagates the error of a Result-returning expression to the caller.
#define VX_TRY(expr)                                   \
  do {                                                 \
    auto vx_try_result_ = (expr);                      \
    if (!vx_try_result_.ok()) {                        \
      return std::move(vx_try_result_).error();        \
    }                                                  \
  } while (false)

#define VX_CONCAT_INNER_(a, b) a##b
#define VX_CONCAT_(a, b) VX_CONCAT_INNER_(a, b)
// Binds the value of a Result-returning expression or returns its error.
#define VX_ASSIGN_OR_RETURN(lhs, expr) VX_ASSIGN_OR_RETURN_IMPL_(VX_CONCAT_(vx_result_, __LINE__), lhs, expr)
#define VX_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr) \
  auto tmp = (expr);                              \
  if (!tmp.ok()) {                                \
    return std::move(tmp).error();                \
  }                                               \
  lhs = std::move(tmp).value()
