#pragma once
// The bridge's error pair and the one mapping from desktop-service failures to
// status codes that every entry shares.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/status_codes.h"
#include "runtime/protocol.h"

namespace vx::bridge {

struct BridgeError {
  std::string message;
  RizavErrorCode code = RizavErrorCode::kInternal;
  bool operator==(const BridgeError&) const = default;
};

template <typename T>
using BridgeResult = vx::Result<T, BridgeError>;
using BridgeStatus = vx::Result<void, BridgeError>;

inline BridgeError make_bridge_error(std::string_view message, RizavErrorCode code) {
  return BridgeError{std::string(message), code};
}
inline BridgeError invalid_argument_error(std::string_view message) {
  return make_bridge_error(message, RizavErrorCode::kInvalidArgument);
}

RizavErrorCode bridge_code_for(const runtime::ServiceError& error);
// The error's own text with its mapped code.
BridgeError service_error_code(runtime::ServiceError error);

// Not found or connection refused: the service's endpoint does not exist.
bool endpoint_absent(const runtime::ServiceError& error);
// The operating-system error number a pipe failure carries, if any.
std::optional<int> service_os_error(const runtime::ServiceError& error);
bool is_service_reported(const runtime::ServiceError& error, runtime::IpcErrorCode code);

}  // namespace vx::bridge

extern "C" {
// The code's static name; never null, never freed. 21 and above read "UNKNOWN".
const char* vezeruv_error_code_name(std::uint32_t code);
}
