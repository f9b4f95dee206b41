#pragma once
// What the file manager's entries share: argument readers, path resolution
// and confinement, the message forms, the result forms and the file status
// record.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/ffi.h"
#include "common/result.h"
#include "common/unique_fd.h"
#include "files/file_manager_ffi.h"

namespace vx::files::internal {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view kCode = "file_manager";
inline constexpr std::string_view kFaultText = "file manager operation failed unexpectedly";
inline constexpr std::string_view kMissingArgument = "is missing";
inline constexpr std::string_view kInvalidUtf8Argument = "is not valid UTF-8";

// ---- message forms ----
// "<context>: <system text> (os error N)", non-ASCII escaped.
Error step_failure(std::string_view context, int error_number);
// The same for an error that carries its own text.
Error step_failure(std::string_view context, const Error& error);
// "<context>: <the path as the caller passed it>".
Error path_refusal(std::string_view context, std::string_view path);
Error plain_refusal(std::string_view text);

// ---- arguments ----
// Null: "<label> is missing"; not UTF-8: "<label> is not valid UTF-8".
Result<std::string> required_text(const char* text, std::string_view label);
// Null, empty or blank (Unicode white space): none; trimmed otherwise.
Result<std::optional<std::string>> optional_text(const char* text, std::string_view label);
// Handle ids and lengths: finite, whole, 0 to 2^64 - 1 ("<label> must be a
// whole number from 0 to 2^64 - 1").
Result<std::uint64_t> unsigned_number_argument(double value, std::string_view label);
// Offsets and whence: finite, whole, -2^63 to 2^63 - 1.
Result<std::int64_t> signed_number_argument(double value, std::string_view label);

// ---- paths ----
struct FileManagerPath {
  std::string as_passed;                   // for refusals
  std::filesystem::path absolute;          // lexically clean
  std::filesystem::path resolved;          // links and missing folders resolved (absolute when that failed)
  std::optional<std::filesystem::path> base;  // lexically clean
  std::filesystem::path relative;          // below the base, when there is one
};
// With a base folder the path must be relative and stay inside it, links
// included; without one it must be absolute.
Result<FileManagerPath> resolve_file_manager_path(std::string_view path, const std::optional<std::string>& base);
// Opens the path; with a base folder through openat2 with RESOLVE_BENEATH,
// so a link changed after the resolution cannot lead the open outside.
Result<UniqueFd> open_file_manager_path(const FileManagerPath& path, int flags, mode_t mode, std::string_view context);

// ---- results ----
char* answer(const Result<Json>& outcome);
// Runs an entry under the guard: a fault answers the fault envelope, or null.
template <typename Body>
char* guarded_entry(Body&& body) noexcept {
  return ffi_guard_or([&]() -> char* { return answer(body()); },
                      [] { return json_envelope_error(kFaultText); }, static_cast<char*>(nullptr));
}
// Fills a byte result with the bytes (malloc'd, shrunk to size) or the failure.
void fill_bytes(FileBytesResult* result, const Result<std::string>& outcome, bool end_of_data = false);
void fill_bytes_failure(FileBytesResult* result, std::string_view message);

// ---- file status ----
// The stat record of a path (links followed; a link whose target cannot be
// reached is described itself) or of an open file.
Result<Json> file_status_of_path(const std::filesystem::path& path);
Result<Json> file_status_of_fd(int fd);
// Milliseconds since 1970 of a time, or none before 1970.
std::optional<double> unix_milliseconds(std::int64_t seconds, std::uint32_t nanoseconds);

// Text of a file name: bytes that are not UTF-8 become U+FFFD.
std::string name_text(std::string_view bytes);

}  // namespace vx::files::internal
