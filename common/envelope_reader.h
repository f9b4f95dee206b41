#pragma once
// The module layer's reader of a result envelope answer. Never fails itself:
// every problem ends up in `error`.

#include <string>
#include <string_view>

namespace vx {

struct FfiResult {
  bool ok = false;
  std::string value;
  std::string error;
};

inline constexpr std::string_view kEnvelopeParseError = "JSON parse error";

FfiResult parseFfiResultJson(std::string_view envelope, const char* fallback_error) noexcept;

}  // namespace vx
