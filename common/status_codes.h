#pragma once
// The network runtime bridge's numeric status codes, shared by its module and
// the host's exit path.

#include <cstdint>
#include <string_view>

namespace vx {

enum class RizavErrorCode : std::uint32_t {
  kNone = 0,
  kInvalidArgument = 1,
  kProtocolMismatch = 2,
  kUnauthorizedOwner = 3,
  kAlreadyRunning = 4,
  kNotRunning = 5,
  kStaleLease = 6,
  kInvalidConfig = 7,
  kStartFailed = 8,
  kStopFailed = 9,
  kStatusFailed = 10,
  kServiceUnavailable = 11,
  kInternal = 12,
  kResponseMismatch = 13,
  kUnexpectedResponse = 14,
  kElevationRequired = 15,
  kReloadFailed = 16,
  kReloadTimeout = 17,
  kRollbackFailed = 18,
  kStaleConfiguration = 19,
  kNatCheckFailed = 20,
};

// The upper-case name of a status value; any value outside the table reads "UNKNOWN".
std::string_view rizav_error_code_name(std::uint32_t code);

}  // namespace vx
