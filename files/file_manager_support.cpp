/*
 * Turns the path, base folder, numbers and texts handed over by the C entries into checked values,
 * and turns outcomes back into JSON envelopes or byte results. A path is first resolved and
 * confined to its base folder; the result is then opened as a held folder descriptor plus an entry
 * name, so later system calls act inside the folder that was found rather than on a full path
 * looked up again. Removals and moves can also ask whether an entry is a special file, or is or
 * holds a base folder. Failures travel as Error values whose message is what the caller finally
 * sees.
 */
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "common/atomic_file.h"
#include "common/fd_io.h"
#include "common/utf8.h"
#include "files/base_folders.h"
#include "files/download_lease.h"
#include "files/internal/file_manager.h"
#include "net/egress/io_error.h"

namespace vx::files::internal {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBaseNotAbsolute = "base folder is not an absolute path";
constexpr std::string_view kAbsoluteWithBase = "path must be relative to its base folder";
constexpr std::string_view kRelativeWithoutBase = "path must be absolute without a base folder";
constexpr std::string_view kLeavesBase = "path leaves its base folder";
constexpr std::string_view kNulInPath = "path holds a NUL character";
// Both limits are powers of two and so exact as doubles, while 2^64 - 1 and 2^63 - 1 are not; the
// range checks therefore compare with "below the limit".
constexpr double kTwoTo64 = 18446744073709551616.0;
constexpr double kTwoTo63 = 9223372036854775808.0;

// Shapes the record alone. The size becomes a double, exact up to 2^53 bytes.
Json status_json(bool directory, bool file, std::uint64_t size, std::int64_t mtime_sec, std::uint32_t mtime_nsec,
                 std::optional<double> created, std::int64_t atime_sec, std::uint32_t atime_nsec, bool readonly) {
  const auto optional_number = [](std::optional<double> value) { return value ? Json(*value) : Json(nullptr); };
  Json status = Json::object();
  status["size"] = static_cast<double>(size);
  status["isDirectory"] = directory;
  status["isFile"] = file;
  // A modification time before 1970 becomes 0, while the creation and access times become null in
  // that case, so modifiedAt is a number in every record.
  status["modifiedAt"] = unix_milliseconds(mtime_sec, mtime_nsec).value_or(0);
  status["createdAt"] = optional_number(created);
  status["accessedAt"] = optional_number(unix_milliseconds(atime_sec, atime_nsec));
  status["readonly"] = readonly;
  return status;
}

// isFile means neither folder nor link, and readonly looks at the owner's write bit alone, not at
// whether this process may write.
Json status_of(const struct statx& st) {
  const bool link = S_ISLNK(st.stx_mode);
  const bool directory = S_ISDIR(st.stx_mode) && !link;
  std::optional<double> created;
  // Without a birth time the creation time is unknown.
  if ((st.stx_mask & STATX_BTIME) != 0) created = unix_milliseconds(st.stx_btime.tv_sec, st.stx_btime.tv_nsec);
  return status_json(directory, !directory && !link, st.stx_size, st.stx_mtime.tv_sec, st.stx_mtime.tv_nsec, created,
                     st.stx_atime.tv_sec, st.stx_atime.tv_nsec, (st.stx_mode & S_IWUSR) == 0);
}

// Asking for STATX_BTIME does not promise it: a file system without birth times leaves the bit out
// of stx_mask, which status_of checks before using the field.
constexpr unsigned kStatxMask = STATX_TYPE | STATX_MODE | STATX_SIZE | STATX_MTIME | STATX_ATIME | STATX_BTIME;

}  // namespace

Error io_failure_message(std::string_view context, int error_number) {
  return labeled_os_error(kCode, context, error_number);
}

Error io_failure_message(std::string_view context, const Error& error) {
  return make_error(std::string(kCode), format_labeled_error(context, error));
}

// Shows the path as the caller passed it, not as resolved: "../x" gives "path leaves its base
// folder: ../x".
Error path_refusal(std::string_view context, std::string_view path) {
  return make_error(std::string(kCode), std::string(context) + ": " + std::string(path));
}

Error plain_refusal(std::string_view text) { return make_error(std::string(kCode), std::string(text)); }

// Null and invalid UTF-8 are refused under the argument's label, but an empty text passes. The
// text ends at its first NUL, so content that may hold one needs a length and another route.
Result<std::string> read_required_text_argument(const char* text, std::string_view label) {
  if (text == nullptr) return plain_refusal(std::string(label) + " " + std::string(kMissingArgument));
  std::string_view bytes(text);
  if (!is_valid_utf8(bytes)) return plain_refusal(std::string(label) + " " + std::string(kInvalidUtf8Argument));
  return std::string(bytes);
}

// Null, empty and blank texts all mean "not given", so a base folder of three spaces is the same
// as none. Otherwise the surrounding white space is cut off.
Result<std::optional<std::string>> read_optional_text_argument(const char* text, std::string_view label) {
  if (text == nullptr) return std::optional<std::string>();
  std::string_view bytes(text);
  if (!is_valid_utf8(bytes)) return plain_refusal(std::string(label) + " " + std::string(kInvalidUtf8Argument));
  const std::string_view trimmed = trim_unicode_white_space(bytes);
  if (trimmed.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::string(trimmed));
}

// The check must come before the cast, since converting a double outside the target's range is
// undefined in C++. NaN and the infinities fail isfinite; 1.5 fails the trunc comparison.
Result<std::uint64_t> unsigned_number_argument(double value, std::string_view label) {
  if (!std::isfinite(value) || std::trunc(value) != value || value < 0 || value >= kTwoTo64) {
    return plain_refusal(std::string(label) + " must be a whole number from 0 to 2^64 - 1");
  }
  return static_cast<std::uint64_t>(value);
}

// The range is lopsided on purpose: -2^63 is a valid int64 and passes, 2^63 is one too many and is
// refused.
Result<std::int64_t> signed_number_argument(double value, std::string_view label) {
  if (!std::isfinite(value) || std::trunc(value) != value || value < -kTwoTo63 || value >= kTwoTo63) {
    return plain_refusal(std::string(label) + " must be a whole number from -2^63 to 2^63 - 1");
  }
  return static_cast<std::int64_t>(value);
}

namespace {

// Where the folder holding a final link leads, when the path ends in a link
// whose folder lies inside the base: the entry an operation on the link acts on.
std::optional<fs::path> named_link_inside(const FileManagerPath& out) {
  struct stat own {};
  if (::lstat(out.absolute.c_str(), &own) != 0 || !S_ISLNK(own.st_mode)) return std::nullopt;
  // Resolves the folder alone and puts the last name back unresolved, so the link itself is the
  // result. A link whose folder lies outside the base gives nothing.
  auto parent = resolve_download_destination(out.absolute.parent_path(), kDestinationLinkBudget);
  if (!parent.ok() || !path_is_within(*parent, out.resolved_base)) return std::nullopt;
  return *parent / out.absolute.filename();
}

}  // namespace

// Fills both forms of a path: `absolute` is cleaned as text with links left in, `resolved` is
// where it leads. With a base, the text is checked first and the links afterwards, since either
// can leave the base.
Result<FileManagerPath> resolve_file_manager_path(std::string_view path, const std::optional<std::string>& base,
                                                  FinalLink final_link) {
  // System calls read a path up to its first NUL, so the checked path and the one used would
  // differ.
  if (path.find('\0') != std::string_view::npos) return path_refusal(kNulInPath, path);
  FileManagerPath out;
  out.as_passed = std::string(path);
  const fs::path given{std::string(path)};
  if (!base) {
    if (!given.is_absolute()) return path_refusal(kRelativeWithoutBase, path);
    out.absolute = clean_path_lexically(given);
    auto resolved = resolve_download_destination(out.absolute, kDestinationLinkBudget);
    // A failed resolution is no refusal here: without a base there is nothing to leave, and the
    // operation itself reports what is wrong.
    out.resolved = resolved.ok() ? *resolved : out.absolute;
    return out;
  }
  if (base->find('\0') != std::string::npos) return path_refusal(kNulInPath, *base);
  const fs::path base_path{*base};
  if (!base_path.is_absolute()) return path_refusal(kBaseNotAbsolute, *base);
  if (given.is_absolute()) return path_refusal(kAbsoluteWithBase, path);
  const fs::path relative = clean_path_lexically(given);
  // Cleaning folds inner steps first, so a leading ".." is what remains of any climb out:
  // "inner/../../x" becomes "../x" and is refused, while "a/../b" becomes "b" and passes.
  if (!relative.empty() && *relative.begin() == "..") return path_refusal(kLeavesBase, path);
  out.base = clean_path_lexically(base_path);
  out.relative = relative;
  out.absolute = relative == "." ? *out.base : clean_path_lexically(*out.base / relative);
  auto resolved_base = resolve_download_destination(*out.base, kDestinationLinkBudget);
  if (!resolved_base.ok()) return path_refusal(kLeavesBase, path);
  out.resolved_base = *resolved_base;
  // Links count: where the path leads must lie inside where the base leads.
  // A path whose resolution fails for another reason (a file in the middle,
  // no search right) reaches nothing outside either; its operation fails.
  auto resolved = resolve_download_destination(out.absolute, kDestinationLinkBudget);
  // Running out of the link budget counts as leaving, because where the path leads is then
  // unknown.
  const bool leaves = resolved.ok() ? !path_is_within(*resolved, out.resolved_base)
                                    : resolved.error().message == kTooManyDestinationLinks;
  // For operations on the name itself, such as a removal, a link that leads out is acceptable as
  // long as its own folder lies inside the base. The base's own "." is excluded, as its folder
  // lies outside.
  if (leaves && final_link == FinalLink::kNamed && relative != ".") {
    if (auto link = named_link_inside(out)) {
      out.resolved = *std::move(link);
      return out;
    }
  }
  if (leaves) return path_refusal(kLeavesBase, path);
  if (!resolved.ok()) {
    // Rebuilt from the resolved base, so a later open still starts there and fails on the real
    // obstacle.
    out.resolved = relative == "." ? out.resolved_base : out.resolved_base / relative;
    return out;
  }
  out.resolved = *resolved;
  return out;
}

namespace {

// The folder `folder` (a resolved path) held open: reached from the resolved
// base when there is one, from "/" otherwise.
Result<UniqueFd> open_resolved_folder(const FileManagerPath& path, const fs::path& folder, bool beneath, bool create,
                                      std::string_view context) {
  fs::path start = "/";
  fs::path below = folder.relative_path();
  if (beneath) {
    // Checked again because callers pass folders derived from the path, such as a parent, which
    // may lie above the base.
    if (!path_is_within(folder, path.resolved_base)) return path_refusal(kLeavesBase, path.as_passed);
    start = path.resolved_base;
    below = folder.lexically_relative(path.resolved_base);
  }
  UniqueFd root(::open(start.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root) return io_failure_message(context, errno);
  int error = 0;
  // Walks from the held descriptor instead of opening the full path, so a folder swapped for a
  // link since the resolution makes the walk fail. With `create`, missing folders are made on the
  // way.
  UniqueFd held = open_folder_steps(root.get(), below, create, error);
  if (!held) return io_failure_message(context, error);
  return held;
}

Result<EntryInFolder> open_entry_of(const FileManagerPath& path, const fs::path& entry, bool beneath, bool create,
                                    std::string_view context) {
  EntryInFolder out;
  out.shown = entry;
  // The base's parent lies outside the base and would be refused, so the base is opened as the
  // folder and "." names it.
  if (beneath && entry == path.resolved_base) {
    // The base folder itself, as the folder of its own ".".
    VX_ASSIGN_OR_RETURN(out.folder, open_resolved_folder(path, entry, true, create, context));
    // Filled, not assigned from a literal: g++ 12 at -O3 reports a false -Wrestrict on that.
    out.name.assign(1, '.');
    return out;
  }
  const fs::path name = entry.filename();
  // Only the root has no last name: "/" becomes the entry "." in the folder "/".
  out.name = name.empty() ? "." : name.string();
  VX_ASSIGN_OR_RETURN(out.folder, open_resolved_folder(path, entry.parent_path(), beneath, create, context));
  return out;
}

}  // namespace

// Opens the entry under its own name, a final link unfollowed, for operations that act on the
// name. Only the parent is resolved.
Result<EntryInFolder> open_named_entry(const FileManagerPath& path, std::string_view context) {
  // The base folder named by "." is the one entry whose folder lies outside it.
  const bool beneath = path.base.has_value() && path.relative != ".";
  const fs::path parent = path.absolute.parent_path();
  auto resolved_parent = resolve_download_destination(parent.empty() ? fs::path("/") : parent, kDestinationLinkBudget);
  fs::path folder = resolved_parent.ok() ? *resolved_parent : path.resolved.parent_path();
  // For "." the entry must carry a real name to be matched or moved: a base resolving to
  // /home/u/docs gives the folder /home/u and the name "docs".
  if (!beneath && path.base) folder = path.resolved_base.parent_path();
  const fs::path name = path.relative == "." && path.base ? path.resolved_base.filename() : path.absolute.filename();
  return open_entry_of(path, folder / name, beneath, false, context);
}

// Unlike open_named_entry, this uses `resolved`, so a final link has already been followed to its
// target, except where resolution settled on the link itself.
Result<EntryInFolder> open_target_entry(const FileManagerPath& path, std::string_view context, bool create_folders) {
  return open_entry_of(path, path.resolved, path.base.has_value(), create_folders, context);
}

Result<UniqueFd> open_file_manager_path(const FileManagerPath& path, int flags, mode_t mode, std::string_view context) {
  VX_ASSIGN_OR_RETURN(EntryInFolder entry, open_target_entry(path, context));
  // `resolved` normally has no links left, so one found here was put in place afterwards;
  // O_NOFOLLOW makes the open fail instead of following it. The folder's descriptor closes on
  // return, the file's lives on.
  UniqueFd fd(::openat(entry.folder.get(), entry.name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return io_failure_message(context, errno);
  return fd;
}

Status make_folders(const FileManagerPath& path, std::string_view context) {
  // Opened only for the effect of making each missing folder, the last one included; folders that
  // exist are fine. The descriptor closes on return.
  VX_ASSIGN_OR_RETURN(UniqueFd folder, open_resolved_folder(path, path.resolved, path.base.has_value(), true, context));
  return ok_status();
}

Status make_parent_folders(const FileManagerPath& path, std::string_view context) {
  // The parent of the base lies outside it, and open_resolved_folder would refuse it.
  if (path.base && path.resolved == path.resolved_base) return ok_status();
  VX_ASSIGN_OR_RETURN(UniqueFd folder,
                      open_resolved_folder(path, path.resolved.parent_path(), path.base.has_value(), true, context));
  return ok_status();
}

// Only the code "not_replaceable" becomes a refusal, worded by the caller's context.
Status refuse_special_entry(const EntryInFolder& entry, const FileManagerPath& path, std::string_view context) {
  auto checked = check_replaceable_at(entry.folder.get(), entry.name, entry.shown);
  // Other failures to read the entry are the operation's own to report.
  if (checked.ok() || checked.error().code != "not_replaceable") return ok_status();
  return path_refusal(context, path.as_passed);
}

namespace {

// Device and inode together name one entry however it is spelled, through links, ".." or doubled
// slashes; an inode number alone repeats across file systems.
struct EntryIdentity {
  dev_t device;
  ino_t inode;
  bool operator==(const EntryIdentity&) const = default;
};

// Each folder from `folder` up to "/", both as named (a link among them is
// itself kept: removing it takes the base folder's name away) and as each
// name leads (the real folders the base folder lies in).
void add_folder_and_ancestors(const fs::path& folder, std::vector<EntryIdentity>& out) {
  std::vector<fs::path> chains{clean_path_lexically(folder)};
  // realpath needs the folder to exist. When it fails, the chain as named is still walked.
  if (char real[PATH_MAX]; ::realpath(chains.front().c_str(), real) != nullptr) chains.emplace_back(real);
  for (fs::path step : chains) {
    for (;;) {
      struct stat st {};
      if (::stat(step.c_str(), &st) == 0) out.push_back({st.st_dev, st.st_ino});
      if (::lstat(step.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) out.push_back({st.st_dev, st.st_ino});
      // Tested after the pushes, so "/" itself is recorded before the walk ends; its parent is "/"
      // again and would loop forever.
      if (!step.has_relative_path()) break;
      step = step.parent_path();
    }
  }
}

}  // namespace

// Compares the entry, a link unfollowed, with every base folder and all their ancestors. With a
// base folder at /home/u/.local/share/cache, the entries share, .local, u, home and "/" are
// refused too, since removing or moving any of them takes the base folder along.
Status refuse_base_folder(const EntryInFolder& entry, const FileManagerPath& path) {
  struct stat own {};
  // A missing entry, or a file, is none of them; the operation reports it.
  if (::fstatat(entry.folder.get(), entry.name.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0) return ok_status();
  // Links stay in the check because a link can be part of a base folder's path.
  if (!S_ISDIR(own.st_mode) && !S_ISLNK(own.st_mode)) return ok_status();
  std::vector<EntryIdentity> kept;
  for (const fs::path& folder : base_folder_paths()) add_folder_and_ancestors(folder, kept);
  // The call's own base folder counts as one, whatever the caller named.
  if (path.base) add_folder_and_ancestors(*path.base, kept);
  const EntryIdentity named{own.st_dev, own.st_ino};
  for (const EntryIdentity& identity : kept) {
    if (identity == named) return path_refusal(kBaseFolderEntry, path.as_passed);
  }
  return ok_status();
}

Status write_all(int fd, std::string_view bytes, std::string_view context) {
  if (const int failed = write_all_fd(fd, bytes); failed != 0) return io_failure_message(context, failed);
  return ok_status();
}

char* answer(const Result<Json>& outcome) {
  if (outcome.ok()) return json_envelope_ok(*outcome);
  return json_envelope_error(outcome.error().message);
}

// Overwrites the whole result without releasing what it pointed to, so a reused result must have
// been released first.
void fill_bytes_failure(FileBytesResult* result, std::string_view message) {
  if (result == nullptr) return;
  *result = FileBytesResult{nullptr, 0, 0, nullptr, false};
  // A C string ends at its first NUL and would show a cut message, so an empty text goes out
  // instead; `error` is still what marks the failure.
  result->error = ffi_into_c_string(message.find('\0') == std::string_view::npos ? message : std::string_view());
}

namespace {
// What an empty result points at: no block, nothing to release.
std::uint8_t g_no_bytes = 0;
}  // namespace

// Hands the block over without copying. The exchange leaves null behind in `outcome`, so the block
// has one owner, the receiver of the result.
void fill_bytes(FileBytesResult* result, Result<MallocBytes> outcome) {
  if (result == nullptr) return;
  if (!outcome.ok()) return fill_bytes_failure(result, outcome.error().message);
  MallocBytes& block = *outcome;
  // Success without a block is an empty file. It gets a non-null pointer with capacity 0, which
  // keeps it apart from a failure's null data.
  if (block.data == nullptr) {
    *result = FileBytesResult{&g_no_bytes, 0, 0, nullptr, false};
    return;
  }
  *result = FileBytesResult{std::exchange(block.data, nullptr), block.size, block.capacity, nullptr, false};
}

void fill_bytes(FileBytesResult* result, const Result<std::string>& outcome, bool end_of_data) {
  if (result == nullptr) return;
  if (!outcome.ok()) return fill_bytes_failure(result, outcome.error().message);
  const std::string& bytes = *outcome;
  *result = FileBytesResult{&g_no_bytes, 0, 0, nullptr, end_of_data};
  // Must come before malloc, which may return null for size 0 and would pass for lack of memory.
  if (bytes.empty()) return;
  // The receiver frees the bytes by pointer and capacity, so they are copied out of the string
  // into a block of exactly their size.
  auto* block = static_cast<std::uint8_t*>(std::malloc(bytes.size()));
  if (block == nullptr) return fill_bytes_failure(result, std::strerror(ENOMEM));
  std::memcpy(block, bytes.data(), bytes.size());
  *result = FileBytesResult{block, bytes.size(), bytes.size(), nullptr, end_of_data};
}

// Whole milliseconds, the rest cut off rather than rounded: 2 s and 999999999 ns give 2999. Times
// before 1970 give no value, and the caller picks 0 or null.
std::optional<double> unix_milliseconds(std::int64_t seconds, std::uint32_t nanoseconds) {
  if (seconds < 0) return std::nullopt;
  return static_cast<double>(seconds) * 1000.0 + static_cast<double>(nanoseconds / 1000000);
}

Result<Json> file_status_of_fd(int fd) {
  struct statx st {};
  // The empty path with AT_EMPTY_PATH reads the descriptor's own entry, so a rename or swap of the
  // path since the open does not matter.
  if (::statx(fd, "", AT_EMPTY_PATH, kStatxMask, &st) != 0) return io_failure_message("read file status failed", errno);
  return status_of(st);
}

// File names are plain bytes on Linux, while JSON text must be UTF-8. A name that is not valid is
// decoded and encoded anew, so the text shown may differ from the name on disk and need not open
// the entry again.
std::string name_text(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  std::size_t pos = 0;
  while (pos < bytes.size()) append_utf8(out, decode_utf8_at(bytes, pos));
  return out;
}

}  // namespace vx::files::internal
