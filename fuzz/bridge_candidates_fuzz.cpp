// The desktop-proxy-candidates line and the expected runtime identity against
// arbitrary text: one list or one INVALID_CONFIG/INVALID_ARGUMENT message.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "runtime/bridge_runtime.h"
#include "runtime/candidates.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto pairs = vx::bridge::parse_desktop_proxy_candidates(text);
  if (!pairs.ok() && (pairs.error().code != vx::RizavErrorCode::kInvalidConfig || pairs.error().message.empty())) {
    std::abort();
  }
  // Only the first non-blank line is read: a marker behind another line never fails.
  std::string behind = "a: 1\n" + std::string(text);
  if (!vx::bridge::parse_desktop_proxy_candidates(behind).ok()) std::abort();
  auto identity = vx::bridge::parse_expected_runtime_identity(text);
  if (!identity.ok() && identity.error().code != vx::RizavErrorCode::kInvalidArgument) std::abort();
  return 0;
}
