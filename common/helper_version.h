#pragma once
// The installer helper's version: the desktop service's install request
// names it, and the helper writes it into its own diagnostic archives.

#include <string_view>

namespace vx {

inline constexpr std::string_view kHelperVersion = "0.10.8";

}  // namespace vx
