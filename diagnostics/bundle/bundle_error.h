#pragma once
// The error of the diagnostics bundle collector and of its collection
// sources: a category, a snake_case code word and, for operating-system
// failures, the errno. Several decisions (a job's failure code, a source's
// state) are taken on the category alone, so layers that replace the word
// keep the category.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_reader.h"
#include "common/result.h"

namespace vx::diagnostics::bundle {

enum class ErrorCategory : std::uint8_t {
  kNotFound,
  kPermissionDenied,
  kWouldBlock,
  kInvalidInput,
  kInvalidData,
  kTimedOut,
  kStorageFull,
  kFileTooLarge,  // a refusal for lack of room inside a limit (spool files, budgets)
  kInterrupted,
  kUnsupported,
  kUnexpectedEof,
  kOther,
};

// "not_found", "permission_denied", ... "other".
std::string_view category_word(ErrorCategory category);

struct BundleError {
  ErrorCategory category = ErrorCategory::kOther;
  std::string code;
  std::optional<std::int64_t> os_error;  // errno of an operating-system failure
  // The cancellation marker (`ReadCancelled`): set only on the error that a
  // cancelled archive read turns into, whose category is Other. Only this
  // marker, never another Other error, maps back to "cancelled".
  bool read_cancelled = false;

  bool operator==(const BundleError&) const = default;
  // {code, code}: the code word is also the message.
  vx::Error to_error() const { return vx::Error{code, code}; }
};

template <typename T>
using BundleResult = vx::Result<T, BundleError>;
using BundleStatus = BundleResult<void>;

inline BundleError bundle_error(ErrorCategory category, std::string code) {
  return BundleError{category, std::move(code), std::nullopt, false};
}

// An operating-system failure: the category follows the errno, the code word
// is the errno's lower-case name ("enoent", "eexist", ...).
BundleError os_error(int err);
ErrorCategory category_for_errno(int err);

// The `ReadCancelled` marker (its display text is "archive_cancelled").
BundleError read_cancelled_error();

// The JSON reader's error as it reads ("EOF while parsing a value at line 1
// column 0", ...): UnexpectedEof when the text ended early, else InvalidData.
BundleError json_error(const json::JsonError& error);

// How an archive's JSON is read back (the manifest, its records, the JSON
// entries): 128 levels of nesting, the 129th refused; a member skipped
// unread may nest to any depth.
inline json::JsonReaderOptions bundle_json_reader_options() {
  json::JsonReaderOptions options;
  options.depth_budget = json::depth_budget_for_levels(128);
  options.skip_without_depth_limit = true;
  return options;
}

}  // namespace vx::diagnostics::bundle
