/*
 * Turns an errno into the error value the file log returns, with the number choosing the kind and
 * staying beside the system's text, and puts context in front of an existing message.
 */
#include "diagnostics/file_log/log_error.h"

#include <cerrno>

#include "common/os_error.h"

namespace vx::diagnostics::file_log {

namespace {

LogErrorKind kind_for_errno(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR: return LogErrorKind::kNotFound;
    case EACCES:
    case EPERM:
    case EROFS: return LogErrorKind::kPermissionDenied;
    case EEXIST:
    case ENOTEMPTY: return LogErrorKind::kAlreadyExists;
    case EINVAL:
    case ENAMETOOLONG:
    case ELOOP:
    case EISDIR: return LogErrorKind::kInvalidInput;
    case ETIMEDOUT: return LogErrorKind::kTimedOut;
    case EAGAIN: return LogErrorKind::kWouldBlock;
    case EPIPE: return LogErrorKind::kBrokenPipe;
    case ENOSPC:
    case EDQUOT: return LogErrorKind::kStorageFull;
    case ENOTSUP: return LogErrorKind::kUnsupported;
    // An errno without a case still keeps its number and text in the LogError, so only the kind is
    // coarse.
    default: return LogErrorKind::kOther;
  }
}

}  // namespace

LogError os_log_error(int err) {
  return LogError{kind_for_errno(err), os_error_text(err), err};
}

LogError prefixed(std::string_view prefix, LogError error) {
  // Only the text changes; kind and os_error pass through.
  error.message = std::string(prefix) + ": " + error.message;
  return error;
}

}  // namespace vx::diagnostics::file_log
