#pragma once
// Failures of the direct egress client are input/output errors: a kind that
// callers branch on (time-outs, unreachable networks) and a text they show.
// The kind's name is the vx::Error code, so a Result carries both.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace vx::egress {

enum class IoErrorKind : std::uint8_t {
  other,
  timed_out,
  invalid_input,
  invalid_data,
  not_found,
  permission_denied,
  connection_refused,
  connection_reset,
  connection_aborted,
  not_connected,
  addr_in_use,
  addr_not_available,
  network_unreachable,
  host_unreachable,
  network_down,
  unexpected_eof,
  unsupported,
  interrupted,
  would_block,
  broken_pipe,
  write_zero,  // a write that could write nothing
};

std::string_view io_error_kind_name(IoErrorKind kind);
// The kind named by an error code; `other` for codes that name no kind.
IoErrorKind io_error_kind_of(const Error& error);
IoErrorKind io_error_kind_from_errno(int error_number);

Error io_error(IoErrorKind kind, std::string message);
// A write that reported 0 bytes written: "failed to write whole buffer".
Error write_zero_error();
// "<system text> (os error N)", with the kind that the number maps to.
Error os_io_error(int error_number);
// The system error number carried in an os_io_error text, if any.
std::optional<int> os_error_code_of(const Error& error);

}  // namespace vx::egress
