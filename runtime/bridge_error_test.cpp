/*
 * Pins down how service failures turn into status codes, names and the "endpoint absent" answer.
 * Numbers and names are compared literally because C callers see them, so renumbering a code fails
 * here. The errors are built by hand, and no service has to run.
 */
#include "runtime/bridge_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace vx::bridge {
namespace {

using runtime::IpcError;
using runtime::IpcErrorCode;
using runtime::IoError;
using runtime::ServiceError;

// Covers both ends of the name table: 20 is the last named code, 21 is the first past it, and
// 4294967295 is the largest value the parameter can hold.
TEST(BridgeErrorTest, CodeNames) {
  EXPECT_STREQ(vezeruv_error_code_name(0), "NONE");
  EXPECT_STREQ(vezeruv_error_code_name(11), "SERVICE_UNAVAILABLE");
  EXPECT_STREQ(vezeruv_error_code_name(20), "NAT_CHECK_FAILED");
  EXPECT_STREQ(vezeruv_error_code_name(21), "UNKNOWN");
  EXPECT_STREQ(vezeruv_error_code_name(4294967295u), "UNKNOWN");
}

TEST(BridgeErrorTest, ServiceFailuresMapToCodes) {
  // One row pairs an error with the code it must become; add a row when a kind or a reported code
  // gets a mapping.
  struct Case {
    ServiceError error;
    RizavErrorCode code;
  };
  // The first three rows are the three ways an IPC failure splits: I/O, random source, and
  // anything else. The later rows check other kinds and a selection of the codes a service
  // reports.
  const std::vector<Case> table = {
      {ServiceError::from_ipc(IpcError::from_io(IoError::os(ENOENT))), RizavErrorCode::kServiceUnavailable},
      {ServiceError::from_ipc(IpcError{IpcError::Kind::kRandom, IoError::of(IoError::Kind::kOther, "x"), {}}),
       RizavErrorCode::kInternal},
      {ServiceError::from_ipc(IpcError::of(IpcError::Kind::kFrameTooLarge)), RizavErrorCode::kProtocolMismatch},
      {ServiceError::of(ServiceError::Kind::kDigestMismatch), RizavErrorCode::kProtocolMismatch},
      {ServiceError::of(ServiceError::Kind::kResponseMismatch), RizavErrorCode::kResponseMismatch},
      {ServiceError::of(ServiceError::Kind::kUnexpectedResponse), RizavErrorCode::kUnexpectedResponse},
      {ServiceError::of(ServiceError::Kind::kStartCancelledByService), RizavErrorCode::kNotRunning},
      {ServiceError::of(ServiceError::Kind::kServiceUnavailable), RizavErrorCode::kServiceUnavailable},
      {ServiceError::of(ServiceError::Kind::kRollbackFailure), RizavErrorCode::kRollbackFailed},
      {ServiceError::reported(IpcErrorCode::kInvalidRequest, "m"), RizavErrorCode::kInvalidArgument},
      {ServiceError::reported(IpcErrorCode::kInternal, "m"), RizavErrorCode::kInternal},
      {ServiceError::reported(IpcErrorCode::kUnauthorizedOwner, "m"), RizavErrorCode::kUnauthorizedOwner},
      {ServiceError::reported(IpcErrorCode::kStaleLease, "m"), RizavErrorCode::kStaleLease},
      {ServiceError::reported(IpcErrorCode::kReloadFailed, "m"), RizavErrorCode::kReloadFailed},
      {ServiceError::reported(IpcErrorCode::kStaleConfiguration, "m"), RizavErrorCode::kStaleConfiguration},
  };
  for (std::size_t i = 0; i < table.size(); ++i) {
    // The row number, counted from 0, identifies the failing case, since the loop uses the same
    // source line for every row.
    EXPECT_EQ(service_error_code(table[i].error).code, table[i].code) << "row " << i;
  }
  // Checks the text separately from the code: the code's name and the service's own words must
  // both survive the conversion.
  BridgeError stale = service_error_code(ServiceError::reported(IpcErrorCode::kStaleLease, "lease gone"));
  EXPECT_NE(stale.message.find("StaleLease: lease gone"), std::string::npos) << stale.message;
}

TEST(BridgeErrorTest, OnlyNotFoundAndRefusedMeanTheEndpointIsAbsent) {
  EXPECT_TRUE(endpoint_absent(ServiceError::from_ipc(IpcError::from_io(IoError::os(ENOENT)))));
  EXPECT_TRUE(endpoint_absent(ServiceError::from_ipc(IpcError::from_io(IoError::os(ECONNREFUSED)))));
  // Access denied is an operating-system error as well, so this shows that the number decides and
  // not merely the kind.
  EXPECT_FALSE(endpoint_absent(ServiceError::from_ipc(IpcError::from_io(IoError::os(EACCES)))));
  // A timeout carries no system error number and must not count as absence, since a slow service
  // still exists.
  EXPECT_FALSE(endpoint_absent(
      ServiceError::from_ipc(IpcError::from_io(IoError::of(IoError::Kind::kTimedOut, "late")))));
  EXPECT_FALSE(endpoint_absent(ServiceError::of(ServiceError::Kind::kUnexpectedResponse)));
}

}  // namespace
}  // namespace vx::bridge
