#pragma once
// Tests of C entries: copies a native string answer and releases it.

#include <optional>
#include <string>

#include "common/native_string.h"

namespace vx::testing {

// None for a null answer.
inline std::optional<std::string> take_native_string(char* text) {
  if (text == nullptr) return std::nullopt;
  std::string out(text);
  native_string_free(text);
  return out;
}

}  // namespace vx::testing
