/*
 * Turns a numeric status into its name by using the code as an index, so kNames has to stay in the
 * order of RizavErrorCode: 20 gives "NAT_CHECK_FAILED", 21 and above "UNKNOWN". The returned views
 * point at string literals.
 */
#include "common/status_codes.h"

#include <array>

namespace vx {

std::string_view rizav_error_code_name(std::uint32_t code) {
  static constexpr std::array<std::string_view, 21> kNames = {
      "NONE",           "INVALID_ARGUMENT",    "PROTOCOL_MISMATCH",  "UNAUTHORIZED_OWNER", "ALREADY_RUNNING",
      "NOT_RUNNING",    "STALE_LEASE",         "INVALID_CONFIG",     "START_FAILED",       "STOP_FAILED",
      "STATUS_FAILED",  "SERVICE_UNAVAILABLE", "INTERNAL",           "RESPONSE_MISMATCH",  "UNEXPECTED_RESPONSE",
      "ELEVATION_REQUIRED", "RELOAD_FAILED",   "RELOAD_TIMEOUT",     "ROLLBACK_FAILED",    "STALE_CONFIGURATION",
      "NAT_CHECK_FAILED"};
  return code < kNames.size() ? kNames[code] : std::string_view("UNKNOWN");
}

}  // namespace vx
