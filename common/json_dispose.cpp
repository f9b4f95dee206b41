#include "common/json_dispose.h"

#include <algorithm>
#include <cstddef>
#include <iterator>

namespace vx::json {
namespace {

// The ancestors the walk keeps, on the stack. Past this depth the shallower
// half is let go, and once the walk climbs back to the first it kept, it
// walks down again from the top: memory stays fixed, and a value no deeper
// than this (all the channel carries) is walked once.
constexpr std::size_t kKeptAncestors = 1024;

template <typename Value>
Value* last_child(Value& value) noexcept {
  if (auto* items = value.template get_ptr<typename Value::array_t*>()) {
    return items->empty() ? nullptr : &items->back();
  }
  if (auto* members = value.template get_ptr<typename Value::object_t*>()) {
    return members->empty() ? nullptr : &std::prev(members->end())->second;
  }
  return nullptr;
}

// Frees the last child of a container, a leaf or an empty container, whose
// own teardown allocates nothing. Only the last goes, so the places of the
// others (which the walk may hold) stay put.
template <typename Value>
void drop_last_child(Value& value) noexcept {
  if (auto* items = value.template get_ptr<typename Value::array_t*>()) {
    items->pop_back();
    return;
  }
  auto* members = value.template get_ptr<typename Value::object_t*>();
  if constexpr (requires { members->pop_back(); }) {
    members->pop_back();
  } else {
    members->erase(std::prev(members->end()));
  }
}

template <typename Value>
void dispose_value(Value& root) noexcept {
  Value* path[kKeptAncestors];  // each the last child of the one before it
  std::size_t depth = 1;
  path[0] = &root;
  bool from_root = true;  // path[0] is the root
  for (;;) {
    Value& top = *path[depth - 1];
    if (Value* child = last_child(top)) {
      if (!child->is_structured() || child->empty()) {
        drop_last_child(top);
        continue;
      }
      if (depth == kKeptAncestors) {
        std::copy(path + kKeptAncestors / 2, path + kKeptAncestors, path);
        depth = kKeptAncestors / 2;
        from_root = false;
      }
      path[depth++] = child;
      continue;
    }
    if (depth > 1) {
      --depth;
      drop_last_child(*path[depth - 1]);
      continue;
    }
    if (from_root) break;
    // Empty now, but its parent was let go: found again on the way down.
    path[0] = &root;
    from_root = true;
  }
  root = nullptr;
}

}  // namespace

void dispose(nlohmann::ordered_json& value) noexcept { dispose_value(value); }
void dispose(nlohmann::json& value) noexcept { dispose_value(value); }

}  // namespace vx::json
