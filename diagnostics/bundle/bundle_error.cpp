/*
 * Turns errno values and JSON reader failures into BundleError values, and categories into words.
 * os_error takes its category from category_for_errno but its code from the errno's own name, so
 * failures that share a category can still be told apart by code.
 */
#include "diagnostics/bundle/bundle_error.h"

#include <cerrno>
#include <cstring>

namespace vx::diagnostics::bundle {

std::string_view category_word(ErrorCategory category) {
  switch (category) {
    case ErrorCategory::kNotFound: return "not_found";
    case ErrorCategory::kPermissionDenied: return "permission_denied";
    case ErrorCategory::kWouldBlock: return "would_block";
    case ErrorCategory::kInvalidInput: return "invalid_input";
    case ErrorCategory::kInvalidData: return "invalid_data";
    case ErrorCategory::kTimedOut: return "timed_out";
    case ErrorCategory::kStorageFull: return "storage_full";
    case ErrorCategory::kFileTooLarge: return "file_too_large";
    case ErrorCategory::kInterrupted: return "interrupted";
    case ErrorCategory::kUnsupported: return "unsupported";
    case ErrorCategory::kUnexpectedEof: return "unexpected_eof";
    case ErrorCategory::kOther: return "other";
  }
  return "other";
}

// An errno with no case here becomes kOther: EEXIST gives kOther, while os_error still reports it
// as "eexist".
ErrorCategory category_for_errno(int err) {
  switch (err) {
    case ENOENT: return ErrorCategory::kNotFound;
    case EACCES:
    case EPERM:
    case EROFS: return ErrorCategory::kPermissionDenied;
    // On Linux EAGAIN has the same value, so it lands here too, and a second case for it would not
    // compile.
    case EWOULDBLOCK: return ErrorCategory::kWouldBlock;
    case EINVAL:
    case ENAMETOOLONG: return ErrorCategory::kInvalidInput;
    case ETIMEDOUT: return ErrorCategory::kTimedOut;
    case ENOSPC:
    case EDQUOT: return ErrorCategory::kStorageFull;
    case EFBIG: return ErrorCategory::kFileTooLarge;
    case EINTR: return ErrorCategory::kInterrupted;
    case ENOTSUP:
    case ENOSYS: return ErrorCategory::kUnsupported;
    default: return ErrorCategory::kOther;
  }
}

BundleError os_error(int err) {
  std::string word = "os_error";
  // glibc returns null for a number it has no name for; the word then stays "os_error" and the
  // errno is still kept.
  if (const char* name = ::strerrorname_np(err)) {
    word.clear();
    for (const char* p = name; *p != '\0'; ++p) {
      word.push_back(*p >= 'A' && *p <= 'Z' ? static_cast<char>(*p - 'A' + 'a') : *p);
    }
  }
  return BundleError{category_for_errno(err), std::move(word), err, false};
}

BundleError read_cancelled_error() {
  return BundleError{ErrorCategory::kOther, "archive_cancelled", std::nullopt, true};
}

BundleError json_error(const json::JsonError& error) {
  // The match is on the reader's wording, so rewording that message there would turn cut-off text
  // into kInvalidData.
  const bool cut = error.description.starts_with("EOF while parsing");
  return bundle_error(cut ? ErrorCategory::kUnexpectedEof : ErrorCategory::kInvalidData, error.text());
}

}  // namespace vx::diagnostics::bundle
