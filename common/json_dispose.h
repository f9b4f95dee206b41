#pragma once
// A JSON value torn down without asking for memory. The library's own
// teardown flattens a container's children into a list it allocates, inside
// a destructor: memory running out there ends the program. Owners that may
// drop a large value while memory is short (a call's arguments, a frame's
// values, a tree half read) dispose of it first, or hold it in a Holder.

#include <utility>

#include <nlohmann/json.hpp>

namespace vx::json {

// Leaves `value` null. Children go leaves first, each the last of its
// container, so nothing is allocated; a wide tree takes time linear in its
// size, a deep one more but bounded (see json_dispose.cpp).
void dispose(nlohmann::ordered_json& value) noexcept;
void dispose(nlohmann::json& value) noexcept;

// A JSON value disposed of when it goes or is replaced. Moves never
// allocate; a copy does, as the value's own copy does.
template <typename Value>
class Holder {
 public:
  Holder() = default;
  Holder(Value value) noexcept : value_(std::move(value)) {}  // NOLINT: a value converts to its holder
  Holder(const Holder&) = default;
  Holder(Holder&& other) noexcept : value_(std::move(other.value_)) {}
  // By value: a copy is made before the held value goes.
  Holder& operator=(Holder other) noexcept {
    dispose(value_);
    value_ = std::move(other.value_);
    return *this;
  }
  ~Holder() { dispose(value_); }

  Value& operator*() noexcept { return value_; }
  const Value& operator*() const noexcept { return value_; }
  Value* operator->() noexcept { return &value_; }
  const Value* operator->() const noexcept { return &value_; }

 private:
  Value value_;
};

}  // namespace vx::json
