#pragma once
// The error of the file log: a kind in the manner of operating-system I/O
// errors and a message. The file log's own failures carry their code word as
// the message ("session_path_is_link"); operating-system failures carry the
// system's text followed by " (os error N)". A flush answers a failed write
// with the same kind and text, so both travel together.

#include <optional>
#include <string>

#include "common/result.h"

namespace vx::diagnostics::file_log {

enum class LogErrorKind {
  kNotFound,
  kPermissionDenied,
  kAlreadyExists,
  kInvalidInput,
  kInvalidData,
  kTimedOut,
  kWouldBlock,
  kBrokenPipe,
  kUnsupported,
  kUnexpectedEof,
  kStorageFull,
  kOther,
};

struct LogError {
  LogErrorKind kind = LogErrorKind::kOther;
  std::string message;
  std::optional<int> os_error;
  bool operator==(const LogError&) const = default;
};

inline LogError log_error(LogErrorKind kind, std::string code) { return LogError{kind, std::move(code), std::nullopt}; }
// strerror(err) + " (os error N)", the kind following the errno.
LogError os_log_error(int err);
// The same error with "<prefix>: " before its message.
LogError prefixed(std::string_view prefix, LogError error);

template <typename T>
using LogResult = vx::Result<T, LogError>;
using LogStatus = LogResult<void>;

}  // namespace vx::diagnostics::file_log
