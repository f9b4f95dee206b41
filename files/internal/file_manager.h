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
#include <type_traits>

#include <nlohmann/json.hpp>

#include "common/atomic_file.h"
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
Error io_failure_message(std::string_view context, int error_number);
// The same for an error that carries its own text.
Error io_failure_message(std::string_view context, const Error& error);
// "<context>: <the path as the caller passed it>".
Error path_refusal(std::string_view context, std::string_view path);
Error plain_refusal(std::string_view text);

// ---- arguments ----
// Null: "<label> is missing"; not UTF-8: "<label> is not valid UTF-8".
Result<std::string> read_required_text_argument(const char* text, std::string_view label);
// Null, empty or blank (Unicode white space): none; trimmed otherwise.
Result<std::optional<std::string>> read_optional_text_argument(const char* text, std::string_view label);
// Handle ids and lengths: finite, whole, 0 to 2^64 - 1 ("<label> must be a
// whole number from 0 to 2^64 - 1").
Result<std::uint64_t> unsigned_number_argument(double value, std::string_view label);
// Offsets and whence: finite, whole, -2^63 to 2^63 - 1.
Result<std::int64_t> signed_number_argument(double value, std::string_view label);

// ---- paths ----
struct FileManagerPath {
  std::string as_passed;                   // for refusals
  std::filesystem::path absolute;          // lexically clean
  std::filesystem::path resolved;          // links and missing folders resolved (lexical below the base when that failed)
  std::optional<std::filesystem::path> base;  // lexically clean
  std::filesystem::path resolved_base;     // the base with its links resolved, when there is one
  std::filesystem::path relative;          // below the base, when there is one
};
// Whether the operation acts on where a final link leads (reads, writes,
// opens) or on the link itself (remove, rename, a copy's destination): a link
// inside the base folder that leads out of it is still the bundle's to remove
// or move, as long as no folder on the way leaves.
enum class FinalLink { kFollowed, kNamed };
// With a base folder the path must be relative and stay inside it, links
// included; without one it must be absolute.
Result<FileManagerPath> resolve_file_manager_path(std::string_view path, const std::optional<std::string>& base,
                                                  FinalLink final_link = FinalLink::kFollowed);

// Every operation works inside folders held open along the path the
// resolution found, reached one component at a time without following a
// link: a link put on the path after the check makes the operation fail
// instead of leading it elsewhere (outside the base folder above all).
struct EntryInFolder {
  UniqueFd folder;              // O_PATH
  std::string name;             // one component, "." for the folder itself
  std::filesystem::path shown;  // the entry's path, for messages
};
// The entry the path names: a final link is the entry itself (remove,
// rename, mkdir and copy destinations act on it).
Result<EntryInFolder> open_named_entry(const FileManagerPath& path, std::string_view context);
// The entry the path leads to: a final link followed (reads and writes).
// With `create_folders`, missing folders on the way are made.
Result<EntryInFolder> open_target_entry(const FileManagerPath& path, std::string_view context,
                                        bool create_folders = false);
// Opens what the path leads to; `flags` get O_NOFOLLOW and O_CLOEXEC.
Result<UniqueFd> open_file_manager_path(const FileManagerPath& path, int flags, mode_t mode, std::string_view context);
// Makes the folder the path leads to and every missing one above it.
Status make_folders(const FileManagerPath& path, std::string_view context);
// Makes the folders above what the path leads to.
Status make_parent_folders(const FileManagerPath& path, std::string_view context);

// A writer's or remover's refusal of an entry that is not a regular file, a
// folder or a link: "<context>: <path as passed>".
Status refuse_special_entry(const EntryInFolder& entry, const FileManagerPath& path, std::string_view context);

// A base folder, or a folder holding one, is never removed, moved or
// replaced, whatever spelling reached it: "<context>: <path as passed>".
// The entry is compared by device and inode, so a name, a link on the way,
// an absolute path or ".." all meet the same refusal.
inline constexpr std::string_view kBaseFolderEntry = "path is a base folder or holds one";
Status refuse_base_folder(const EntryInFolder& entry, const FileManagerPath& path);

// Every byte, interrupted writes retried; a failure is "<context>: <the system's
// text> (os error N)", and a write that takes nothing is EIO (a regular file
// takes at least one byte of a write that is not empty).
Status write_all(int fd, std::string_view bytes, std::string_view context);

// ---- whole-file reads ----
// The text of a file that must be UTF-8 (a NUL in it as a blank), or the
// failure `readTextFile` answers; the module takes the text from here rather than out of the
// entry's envelope, which would write and read a whole file once more.
Result<std::string> read_text_file(const char* path, const char* base_dir);

// ---- results ----
char* answer(const Result<Json>& outcome);
// Runs an entry under the guard: a fault answers the fault envelope, or null.
// The body answers a value, or the native string of its envelope itself.
template <typename Body>
char* guarded_entry(Body&& body) noexcept {
  return ffi_guard_or(
      [&]() -> char* {
        if constexpr (std::is_same_v<decltype(body()), char*>) {
          return body();
        } else {
          return answer(body());
        }
      },
      [] { return json_envelope_error(kFaultText); }, static_cast<char*>(nullptr));
}
// Fills a byte result with the bytes (malloc'd, shrunk to size) or the failure.
void fill_bytes(FileBytesResult* result, const Result<std::string>& outcome, bool end_of_data = false);
// The same with a block read for the caller, handed over as it is.
void fill_bytes(FileBytesResult* result, Result<MallocBytes> outcome);
void fill_bytes_failure(FileBytesResult* result, std::string_view message);

// ---- file status ----
// The stat record of an open file (an O_PATH one included).
Result<Json> file_status_of_fd(int fd);
// Milliseconds since 1970 of a time, or none before 1970.
std::optional<double> unix_milliseconds(std::int64_t seconds, std::uint32_t nanoseconds);

// Text of a file name: bytes that are not UTF-8 become U+FFFD.
std::string name_text(std::string_view bytes);

}  // namespace vx::files::internal
