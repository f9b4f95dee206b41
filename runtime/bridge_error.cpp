/*
 * Reduces failures of the desktop service to the bridge's status codes while keeping their text. A
 * ServiceError is first sorted by kind; only an error the service itself reported goes on to a
 * second table for its own code. The predicates look at the unreduced error, so callers that need
 * the finer cause must ask them before converting it.
 */
#include "runtime/bridge_error.h"

#include <cerrno>

namespace vx::bridge {

using runtime::IpcError;
using runtime::IpcErrorCode;
using runtime::IoError;
using runtime::ServiceError;

namespace {

RizavErrorCode code_for_service_code(IpcErrorCode code) {
  // There is no default case, so compilers can warn when an enumerator is left out. A value
  // outside the enumeration leaves the switch and becomes kInternal.
  switch (code) {
    case IpcErrorCode::kProtocolMismatch: return RizavErrorCode::kProtocolMismatch;
    case IpcErrorCode::kUnauthorizedOwner: return RizavErrorCode::kUnauthorizedOwner;
    case IpcErrorCode::kInvalidRequest: return RizavErrorCode::kInvalidArgument;
    case IpcErrorCode::kAlreadyRunning: return RizavErrorCode::kAlreadyRunning;
    case IpcErrorCode::kNotRunning: return RizavErrorCode::kNotRunning;
    case IpcErrorCode::kStaleLease: return RizavErrorCode::kStaleLease;
    case IpcErrorCode::kInvalidConfig: return RizavErrorCode::kInvalidConfig;
    case IpcErrorCode::kStartFailed: return RizavErrorCode::kStartFailed;
    case IpcErrorCode::kStopFailed: return RizavErrorCode::kStopFailed;
    case IpcErrorCode::kReloadFailed: return RizavErrorCode::kReloadFailed;
    case IpcErrorCode::kReloadTimeout: return RizavErrorCode::kReloadTimeout;
    case IpcErrorCode::kRollbackFailed: return RizavErrorCode::kRollbackFailed;
    case IpcErrorCode::kStaleConfiguration: return RizavErrorCode::kStaleConfiguration;
    case IpcErrorCode::kInternal: return RizavErrorCode::kInternal;
  }
  return RizavErrorCode::kInternal;
}

}  // namespace

RizavErrorCode bridge_code_for(const ServiceError& error) {
  switch (error.kind) {
    case ServiceError::Kind::kIpc:
      // Only I/O failures mean the service could not be reached. A failed random source is a local
      // fault, and the remaining IPC kinds, such as kFrameTooLarge, count as the two sides not
      // speaking the same protocol.
      if (error.ipc.kind == IpcError::Kind::kIo) return RizavErrorCode::kServiceUnavailable;
      if (error.ipc.kind == IpcError::Kind::kRandom) return RizavErrorCode::kInternal;
      return RizavErrorCode::kProtocolMismatch;
    case ServiceError::Kind::kProtocolMismatch:
    case ServiceError::Kind::kDigestMismatch: return RizavErrorCode::kProtocolMismatch;
    case ServiceError::Kind::kResponseMismatch: return RizavErrorCode::kResponseMismatch;
    case ServiceError::Kind::kUnexpectedResponse: return RizavErrorCode::kUnexpectedResponse;
    case ServiceError::Kind::kStartCancelledByService: return RizavErrorCode::kNotRunning;
    case ServiceError::Kind::kServiceUnavailable: return RizavErrorCode::kServiceUnavailable;
    case ServiceError::Kind::kServiceReported: return code_for_service_code(error.code);
    case ServiceError::Kind::kRollbackFailure: return RizavErrorCode::kRollbackFailed;
  }
  return RizavErrorCode::kInternal;
}

BridgeError service_error_code(ServiceError error) {
  // The text comes from the whole error, so it keeps detail the code drops: a reported stale lease
  // saying "lease gone" gives kStaleLease and a message containing "StaleLease: lease gone".
  std::string text = error.message();
  return BridgeError{std::move(text), bridge_code_for(error)};
}

bool endpoint_absent(const ServiceError& error) {
  // The kinds are checked first because the I/O part only has meaning for an IPC failure of kind
  // kIo.
  if (error.kind != ServiceError::Kind::kIpc || error.ipc.kind != IpcError::Kind::kIo) return false;
  const IoError& io = error.ipc.io;
  // EACCES yields false: something is there but refuses access, so callers must not conclude that
  // no service exists.
  return io.kind == IoError::Kind::kOs && (io.os_code == ENOENT || io.os_code == ECONNREFUSED);
}

std::optional<int> service_os_error(const ServiceError& error) {
  if (error.kind != ServiceError::Kind::kIpc || error.ipc.kind != IpcError::Kind::kIo) return std::nullopt;
  // Timeouts and other I/O kinds have no system number, hence nullopt and not 0.
  if (error.ipc.io.kind != IoError::Kind::kOs) return std::nullopt;
  return error.ipc.io.os_code;
}

bool is_service_reported(const ServiceError& error, IpcErrorCode code) {
  return error.kind == ServiceError::Kind::kServiceReported && error.code == code;
}

}  // namespace vx::bridge

extern "C" const char* vezeruv_error_code_name(std::uint32_t code) {
  // The names are string literals of the code table: NUL-terminated and static.
  return vx::rizav_error_code_name(code).data();
}
