// The file manager's path, file and folder entries.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "common/atomic_file.h"
#include "common/fd_io.h"
#include "common/utf8.h"
#include "files/download_lease.h"
#include "files/file_manager_ffi.h"
#include "files/internal/file_manager.h"
#include "platform/bridge_protocol.h"

namespace vx::files::internal {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPathLabel = "path";
constexpr std::string_view kBaseLabel = "base_dir";
constexpr std::string_view kFromLabel = "from";
constexpr std::string_view kToLabel = "to";
constexpr std::string_view kFromBaseLabel = "from_base";
constexpr std::string_view kToBaseLabel = "to_base";
constexpr std::string_view kOldLabel = "old_path";
constexpr std::string_view kNewLabel = "new_path";
constexpr std::string_view kOldBaseLabel = "old_base";
constexpr std::string_view kNewBaseLabel = "new_base";
constexpr std::string_view kContentLabel = "content";

constexpr std::string_view kReadFailed = "read file failed";
constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";
constexpr std::string_view kCreateFolderFailed = "create folder failed";
constexpr std::string_view kCreateFoldersFailed = "create folders failed";
constexpr std::string_view kReadStatusFailed = "read file status failed";
constexpr std::string_view kNotAFolder = "not a folder";
constexpr std::string_view kListFailed = "list folder failed";
constexpr std::string_view kNoSuchPath = "no such file or folder";
constexpr std::string_view kRemoveFailed = "remove failed";
constexpr std::string_view kFolderNotEmpty = "folder is not empty";
constexpr std::string_view kSamePath = "source and destination are the same path";
constexpr std::string_view kNested = "one path lies inside the other";
constexpr std::string_view kNotAFile = "source is not a file";
constexpr std::string_view kDestinationIsFolder = "destination is a folder";
constexpr std::string_view kTemporaryFailed = "create temporary copy failed";
constexpr std::string_view kTemporaryExhausted = "too many temporary copies exist";
constexpr std::string_view kCopyFailed = "copy file failed";
constexpr std::string_view kReplaceFailed = "replace destination failed";
constexpr std::string_view kRenameFailed = "rename failed";
constexpr std::string_view kCopyFolderFailed = "copy folder failed";
constexpr std::string_view kRemoveSourceFailed = "remove source failed";
constexpr std::string_view kCreateParentsFailed = "create parent folders failed";
constexpr std::string_view kAppendOpenFailed = "open file for appending failed";
constexpr std::string_view kAppendWriteFailed = "append to file failed";
constexpr std::string_view kWriteFailed = "write file failed";
constexpr int kTemporaryAttempts = 1024;

constexpr std::string_view kNotRegular = "not a regular file";
constexpr std::string_view kNotFileOrFolder = "not a file or folder";
constexpr std::string_view kHoldsSpecial = "folder holds an entry that is not a file, folder or link";
constexpr std::string_view kTreeTooDeep = "folder tree is more than 256 levels deep";
constexpr std::string_view kHoldsMount = "folder holds another mounted file system";
constexpr int kMaxTreeDepth = 256;

struct CloseDir {
  void operator()(DIR* listing) const { ::closedir(listing); }
};
using Listing = std::unique_ptr<DIR, CloseDir>;

bool readable(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool special(mode_t mode) { return !S_ISREG(mode) && !S_ISDIR(mode) && !S_ISLNK(mode); }

Result<FileManagerPath> path_argument(const char* path, std::string_view path_label, const char* base,
                                      std::string_view base_label, FinalLink final_link = FinalLink::kFollowed) {
  VX_ASSIGN_OR_RETURN(std::string text, read_required_text_argument(path, path_label));
  VX_ASSIGN_OR_RETURN(std::optional<std::string> folder, read_optional_text_argument(base, base_label));
  return resolve_file_manager_path(text, folder, final_link);
}

// The listing of an open folder (the descriptor is taken over).
Result<Listing> list_folder(UniqueFd folder, std::string_view context) {
  Listing listing(::fdopendir(folder.get()));
  if (!listing) return io_failure_message(context, errno);
  (void)folder.release();
  return listing;
}

// The next name of a listing, "." and ".." skipped; none at the end.
Result<std::optional<std::string>> next_name(DIR* listing, std::string_view context) {
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) {
      if (errno != 0) return io_failure_message(context, errno);
      return std::optional<std::string>();
    }
    const std::string_view name(entry->d_name);
    if (name != "." && name != "..") return std::optional<std::string>(std::string(name));
  }
}

// A whole regular file read into `bytes` (a text or a block handed out as it
// is). It crosses to the bundle in one answer, so it may be as large as one
// frame of the bridge carries; a larger one is refused with the bridge's
// words before its bytes are read.
template <class Bytes, class Read>
Result<Bytes> read_whole_into(const FileManagerPath& path, Read read) {
  // Without blocking: a FIFO is refused below instead of waiting for a writer.
  VX_ASSIGN_OR_RETURN(UniqueFd fd, open_file_manager_path(path, O_RDONLY | O_NONBLOCK, 0, kReadFailed));
  Bytes bytes;
  switch (const int failed = read(fd.get(), platform::kFramePartLimit, bytes)) {
    case 0: return bytes;
    case kNotRegularFile: return path_refusal(kNotRegular, path.as_passed);
    case kLargerThanCap: {
      struct stat st {};
      const auto size = ::fstat(fd.get(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : platform::kFramePartLimit + 1;
      return path_refusal("file of " + std::to_string(size) + " bytes is longer than one frame can carry (" +
                              std::to_string(platform::kFramePartLimit) + " bytes)",
                          path.as_passed);
    }
    default: return io_failure_message(kReadFailed, failed);
  }
}

Result<std::string> read_whole(const FileManagerPath& path) {
  return read_whole_into<std::string>(path, vx::read_open_file_bytes);
}

// The bytes are read into the block the caller gets: no copy after the read.
Result<vx::MallocBytes> read_whole_block(const FileManagerPath& path) {
  return read_whole_into<vx::MallocBytes>(path, vx::read_open_file_block);
}

// The name of a temporary sibling of a destination, in the destination's own
// held-open folder: only the attempt number varies.
std::string temporary_sibling_path(int attempt) {
  return ".fm-tmp-" + std::to_string(::getpid()) + "-" + std::to_string(attempt);
}

// The mount a folder lies on: its mount id, or its device where the system
// gives no mount id. Two folders on one device may still be two mounts (a
// folder bound elsewhere), which only the id tells apart.
std::optional<std::pair<bool, std::uint64_t>> mount_of(int folder) {
  struct statx info {};
  if (::statx(folder, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &info) != 0) return std::nullopt;
  if ((info.stx_mask & STATX_MNT_ID) != 0) return std::pair{true, static_cast<std::uint64_t>(info.stx_mnt_id)};
  return std::pair{false, (static_cast<std::uint64_t>(info.stx_dev_major) << 32) | info.stx_dev_minor};
}

// Everything below the entry, then the entry: links, devices, FIFOs and
// sockets are removed as names, never followed or opened. A folder on
// another mount than the one it lies in (a file system mounted or bound
// there, a base folder among them) is never entered: emptying it would
// remove what another file system holds.
Status remove_tree(int folder, const std::string& name, const FileManagerPath& path, std::string_view context,
                   int depth) {
  if (depth > kMaxTreeDepth) return path_refusal(kTreeTooDeep, path.as_passed);
  UniqueFd opened(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!opened) return io_failure_message(context, errno);
  const auto outer_mount = mount_of(folder);
  const auto inner_mount = mount_of(opened.get());
  if (!outer_mount || !inner_mount) return io_failure_message(kReadStatusFailed, errno);
  if (*outer_mount != *inner_mount) return path_refusal(kHoldsMount, path.as_passed);
  VX_ASSIGN_OR_RETURN(Listing listing, list_folder(std::move(opened), context));
  const int inner = ::dirfd(listing.get());
  for (;;) {
    VX_ASSIGN_OR_RETURN(std::optional<std::string> entry, next_name(listing.get(), context));
    if (!entry) break;
    struct stat own {};
    if (::fstatat(inner, entry->c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return io_failure_message(context, errno);
    }
    if (S_ISDIR(own.st_mode)) {
      VX_TRY(remove_tree(inner, *entry, path, context, depth + 1));
    } else if (::unlinkat(inner, entry->c_str(), 0) != 0 && errno != ENOENT) {
      return io_failure_message(context, errno);
    }
  }
  listing.reset();
  if (::unlinkat(folder, name.c_str(), AT_REMOVEDIR) != 0) return io_failure_message(context, errno);
  return ok_status();
}

void remove_quietly(int folder, const std::string& name) {
  struct stat own {};
  if (::fstatat(folder, name.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (!S_ISDIR(own.st_mode)) {
    (void)::unlinkat(folder, name.c_str(), 0);
    return;
  }
  FileManagerPath unused;
  (void)remove_tree(folder, name, unused, kRemoveFailed, 0);
}

// The bytes of an open file from its start into another; 0 or the errno.
int copy_bytes(int from, int to) {
  char buffer[128 * 1024];
  for (;;) {
    const ssize_t n = ::read(from, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    if (const int failed = write_all_fd(to, std::string_view(buffer, static_cast<std::size_t>(n))); failed != 0) {
      return failed;
    }
  }
}

// A link made again with the same text in `to`/`name`.
int copy_link(int from, const std::string& from_name, int to, const std::string& name) {
  char target[PATH_MAX + 1];
  const ssize_t n = ::readlinkat(from, from_name.c_str(), target, sizeof target);
  if (n < 0) return errno;
  if (static_cast<std::size_t>(n) == sizeof target) return ENAMETOOLONG;
  target[n] = '\0';
  if (::symlinkat(target, to, name.c_str()) != 0) return errno;
  return 0;
}

// A regular file of the open source folder copied to a new file of the
// destination folder; 0 or the errno.
int copy_file_at(int from, const std::string& name, int to, const std::string& new_name) {
  // Without blocking, and checked once open: a FIFO swapped in is not waited on.
  UniqueFd in(::openat(from, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!in) return errno;
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return EINVAL;
  UniqueFd out(::openat(to, new_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return errno;
  if (const int failed = copy_bytes(in.get(), out.get()); failed != 0) return failed;
  if (::fchmod(out.get(), st.st_mode & 07777) != 0) return errno;
  return 0;
}

// The entries of an open folder copied into another, links as links: what
// lies outside the tree is never copied in, and a link to an ancestor is one
// link, not a copy without end.
Status copy_directory_tree(int from, int to, int depth) {
  if (depth > kMaxTreeDepth) return plain_refusal(kTreeTooDeep);
  UniqueFd listed(::openat(from, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listed) return io_failure_message(kCopyFolderFailed, errno);
  VX_ASSIGN_OR_RETURN(Listing listing, list_folder(std::move(listed), kCopyFolderFailed));
  for (;;) {
    VX_ASSIGN_OR_RETURN(std::optional<std::string> entry, next_name(listing.get(), kCopyFolderFailed));
    if (!entry) return ok_status();
    struct stat own {};
    if (::fstatat(from, entry->c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0) return io_failure_message(kCopyFolderFailed, errno);
    int failed = 0;
    if (S_ISLNK(own.st_mode)) {
      failed = copy_link(from, *entry, to, *entry);
    } else if (S_ISREG(own.st_mode)) {
      failed = copy_file_at(from, *entry, to, *entry);
    } else if (S_ISDIR(own.st_mode)) {
      if (::mkdirat(to, entry->c_str(), 0700) != 0) return io_failure_message(kCopyFolderFailed, errno);
      UniqueFd inner_from(::openat(from, entry->c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      UniqueFd inner_to(::openat(to, entry->c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!inner_from || !inner_to) return io_failure_message(kCopyFolderFailed, errno);
      VX_TRY(copy_directory_tree(inner_from.get(), inner_to.get(), depth + 1));
      if (::fchmodat(to, entry->c_str(), own.st_mode & 07777, 0) != 0) failed = errno;
    } else {
      return plain_refusal(kHoldsSpecial);
    }
    if (failed != 0) return io_failure_message(kCopyFolderFailed, failed);
  }
}

// Makes a new entry of the destination's folder under a free temporary name
// (`create` answers 0, EEXIST for a name in use, or another errno), fills it
// (`fill` answers 0 or an error), then renames it over the destination: the
// destination never holds a part. A failure removes the temporary entry.
template <typename Create, typename Fill>
Status via_temporary(const EntryInFolder& destination, Create&& create, Fill&& fill) {
  for (int attempt = 0; attempt < kTemporaryAttempts; ++attempt) {
    const std::string temporary = temporary_sibling_path(attempt);
    const int made = create(temporary);
    if (made == EEXIST) continue;
    if (made != 0) return io_failure_message(kTemporaryFailed, made);
    if (Status filled = fill(temporary); !filled.ok()) {
      remove_quietly(destination.folder.get(), temporary);
      return filled;
    }
    if (::renameat(destination.folder.get(), temporary.c_str(), destination.folder.get(), destination.name.c_str()) != 0) {
      const int error = errno;
      remove_quietly(destination.folder.get(), temporary);
      return io_failure_message(kReplaceFailed, error);
    }
    return ok_status();
  }
  return plain_refusal(kTemporaryExhausted);
}

// A regular file's bytes and permission bits through a temporary sibling.
Status copy_file_via_temporary(int source, const EntryInFolder& destination) {
  UniqueFd out;
  return via_temporary(
      destination,
      [&](const std::string& temporary) {
        out = UniqueFd(::openat(destination.folder.get(), temporary.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        return out ? 0 : errno;
      },
      [&](const std::string&) -> Status {
        struct stat st {};
        if (::lseek(source, 0, SEEK_SET) < 0 || ::fstat(source, &st) != 0) return io_failure_message(kCopyFailed, errno);
        if (const int failed = copy_bytes(source, out.get()); failed != 0) return io_failure_message(kCopyFailed, failed);
        if (::fchmod(out.get(), st.st_mode & 07777) != 0) return io_failure_message(kCopyFailed, errno);
        out.reset();
        return ok_status();
      });
}

Status move_across_volumes(const EntryInFolder& from, const EntryInFolder& to, const FileManagerPath& destination) {
  struct stat own {};
  if (::fstatat(to.folder.get(), to.name.c_str(), &own, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(own.st_mode)) {
    return path_refusal(kDestinationIsFolder, name_text(destination.absolute.native()));
  }
  if (::fstatat(from.folder.get(), from.name.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0) {
    return io_failure_message(kReadStatusFailed, errno);
  }
  if (S_ISDIR(own.st_mode)) {
    UniqueFd source(::openat(from.folder.get(), from.name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!source) return io_failure_message(kCopyFolderFailed, errno);
    VX_TRY(via_temporary(
        to,
        [&](const std::string& temporary) { return ::mkdirat(to.folder.get(), temporary.c_str(), 0700) == 0 ? 0 : errno; },
        [&](const std::string& temporary) -> Status {
          UniqueFd copy(::openat(to.folder.get(), temporary.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
          if (!copy) return io_failure_message(kCopyFolderFailed, errno);
          VX_TRY(copy_directory_tree(source.get(), copy.get(), 1));
          // The copy's folder takes the source's permissions once it is complete.
          (void)::fchmodat(to.folder.get(), temporary.c_str(), own.st_mode & 07777, 0);
          return ok_status();
        }));
  } else if (S_ISLNK(own.st_mode)) {
    VX_TRY(via_temporary(
        to, [&](const std::string& temporary) { return copy_link(from.folder.get(), from.name, to.folder.get(), temporary); },
        [](const std::string&) { return ok_status(); }));
  } else {
    UniqueFd source(::openat(from.folder.get(), from.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!source) return io_failure_message(kCopyFailed, errno);
    struct stat opened {};
    if (::fstat(source.get(), &opened) != 0) return io_failure_message(kCopyFailed, errno);
    if (!S_ISREG(opened.st_mode)) return io_failure_message(kCopyFailed, EINVAL);
    VX_TRY(copy_file_via_temporary(source.get(), to));
  }
  if (::fstatat(from.folder.get(), from.name.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0) {
    return io_failure_message(kRemoveSourceFailed, errno);
  }
  if (S_ISDIR(own.st_mode)) {
    FileManagerPath shown;
    return remove_tree(from.folder.get(), from.name, shown, kRemoveSourceFailed, 0);
  }
  if (::unlinkat(from.folder.get(), from.name.c_str(), 0) != 0) return io_failure_message(kRemoveSourceFailed, errno);
  return ok_status();
}

bool same_or_nested(const fs::path& a, const fs::path& b) { return path_is_within(a, b) || path_is_within(b, a); }

// A read-only file (owner write bit clear) is not written, by anyone: the
// write fails as opening it would for its owner, in the words of the step
// that opens it (`open_step`).
Result<unsigned> replaceable_mode(const EntryInFolder& entry, std::string_view open_step) {
  struct stat st {};
  if (::fstatat(entry.folder.get(), entry.name.c_str(), &st, 0) != 0) return 0644u;
  if (S_ISDIR(st.st_mode)) return io_failure_message(open_step, EISDIR);
  if ((st.st_mode & S_IWUSR) == 0) return io_failure_message(open_step, EACCES);
  return static_cast<unsigned>(st.st_mode & 07777);
}

// The arguments are read in order, path, content, base folder: the first
// refusal is the answer.
template <typename Content>
Result<Json> write_whole_file(const char* path, Content&& read_content, const char* base, bool append,
                              bool create_dirs) {
  VX_ASSIGN_OR_RETURN(std::string path_text, read_required_text_argument(path, kPathLabel));
  VX_ASSIGN_OR_RETURN(const std::string_view bytes, read_content());
  VX_ASSIGN_OR_RETURN(std::optional<std::string> folder, read_optional_text_argument(base, kBaseLabel));
  VX_ASSIGN_OR_RETURN(FileManagerPath target, resolve_file_manager_path(path_text, folder));
  if (create_dirs) VX_TRY(make_parent_folders(target, kCreateParentsFailed));
  // What stops the file from being opened is the opening step's: an append
  // and a whole write each have their own text.
  const std::string_view open_step = append ? kAppendOpenFailed : kWriteFailed;
  // Written where a final link leads, inside folders held open.
  VX_ASSIGN_OR_RETURN(EntryInFolder entry, open_target_entry(target, open_step));
  VX_TRY(refuse_special_entry(entry, target, kNotRegular));
  VX_ASSIGN_OR_RETURN(const unsigned mode, replaceable_mode(entry, open_step));
  if (append) {
    UniqueFd fd(::openat(entry.folder.get(), entry.name.c_str(),
                         O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
    if (!fd) return io_failure_message(kAppendOpenFailed, errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return io_failure_message(kAppendOpenFailed, errno);
    if (!S_ISREG(st.st_mode)) return path_refusal(kNotRegular, target.as_passed);
    VX_TRY(write_all(fd.get(), bytes, kAppendWriteFailed));
    return Json(nullptr);
  }
  // Written whole beside the file and renamed over it.
  AtomicWriteOptions options;
  options.mode = mode;
  options.create_parents = false;
  auto written = write_file_atomic_at(entry.folder.get(), entry.name, bytes, options, entry.shown);
  if (!written.ok()) {
    if (written.error().code == "not_replaceable") return path_refusal(kNotRegular, target.as_passed);
    return io_failure_message(kWriteFailed, written.error());
  }
  return Json(nullptr);
}

// The entry a path names, opened for an operation on the entry itself; a
// missing one is refused as such rather than as a failed step.
Result<EntryInFolder> existing_named_entry(const FileManagerPath& target, std::string_view context) {
  auto entry = open_named_entry(target, context);
  struct stat own {};
  if (!entry.ok() && ::lstat(target.absolute.c_str(), &own) != 0) return path_refusal(kNoSuchPath, target.as_passed);
  return entry;
}

// The entry's own status and that of what it leads to. A path whose status
// cannot be read, whatever the reason (missing, a dangling link or a loop, a
// refused access, a name too long), counts as missing for a removal or a
// rename: the bundle is told the path is not there, not that a step failed.
bool entry_status(const EntryInFolder& entry, struct stat& own, struct stat& led) {
  return ::fstatat(entry.folder.get(), entry.name.c_str(), &own, AT_SYMLINK_NOFOLLOW) == 0 &&
         ::fstatat(entry.folder.get(), entry.name.c_str(), &led, 0) == 0;
}

}  // namespace

Result<std::string> read_text_file(const char* path, const char* base_dir) {
  VX_ASSIGN_OR_RETURN(FileManagerPath target, path_argument(path, kPathLabel, base_dir, kBaseLabel));
  VX_ASSIGN_OR_RETURN(std::string bytes, read_whole(target));
  if (!vx::is_valid_utf8(bytes)) return io_failure_message(kReadFailed, vx::make_error("io", std::string(kNotUtf8)));
  // A text answer carries no NUL: each is a blank, as every envelope writes it.
  if (std::memchr(bytes.data(), '\0', bytes.size()) != nullptr) std::replace(bytes.begin(), bytes.end(), '\0', ' ');
  return bytes;
}

}  // namespace vx::files::internal

using namespace vx::files::internal;
using vx::UniqueFd;
namespace fs = std::filesystem;

extern "C" char* file_manager_resolve_path(const char* path, const char* base_dir) {
  return guarded_entry([&]() -> vx::Result<Json> {
    VX_ASSIGN_OR_RETURN(FileManagerPath resolved, path_argument(path, kPathLabel, base_dir, kBaseLabel));
    return Json(name_text(resolved.absolute.native()));
  });
}

extern "C" char* file_manager_read_text_file(const char* path, const char* base_dir) {
  return guarded_entry([&]() -> char* {
    auto text = read_text_file(path, base_dir);
    if (!text.ok()) return answer(text.error());
    // Checked as it was read: the envelope is written without a second check.
    return vx::json_envelope_ok_utf8_text(*text);
  });
}

extern "C" void file_manager_read_file(FileBytesResult* result, const char* path, const char* base_dir) {
  if (result == nullptr) return;
  try {
    auto target = path_argument(path, kPathLabel, base_dir, kBaseLabel);
    if (!target.ok()) return fill_bytes_failure(result, target.error().message);
    fill_bytes(result, read_whole_block(*target));
  } catch (...) {
    try {
      fill_bytes_failure(result, kFaultText);
    } catch (...) {
      *result = FileBytesResult{nullptr, 0, 0, nullptr, false};
    }
  }
}

extern "C" char* file_manager_mkdir(const char* path, const char* base_dir, bool recursive) {
  return guarded_entry([&]() -> vx::Result<Json> {
    VX_ASSIGN_OR_RETURN(FileManagerPath target, path_argument(path, kPathLabel, base_dir, kBaseLabel));
    if (recursive) {
      VX_TRY(make_folders(target, kCreateFoldersFailed));
      return Json(nullptr);
    }
    VX_ASSIGN_OR_RETURN(EntryInFolder entry, open_named_entry(target, kCreateFolderFailed));
    if (::mkdirat(entry.folder.get(), entry.name.c_str(), 0777) != 0) return io_failure_message(kCreateFolderFailed, errno);
    return Json(nullptr);
  });
}

extern "C" char* file_manager_read_dir(const char* path, const char* base_dir) {
  return guarded_entry([&]() -> vx::Result<Json> {
    VX_ASSIGN_OR_RETURN(FileManagerPath target, path_argument(path, kPathLabel, base_dir, kBaseLabel));
    auto opened = open_file_manager_path(target, O_RDONLY | O_DIRECTORY | O_NONBLOCK, 0, kListFailed);
    if (!opened.ok()) {
      struct stat st {};
      if (::stat(target.resolved.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
        return path_refusal(kNotAFolder, target.as_passed);
      }
      return opened.error();
    }
    VX_ASSIGN_OR_RETURN(Listing listing, list_folder(std::move(opened).value(), kListFailed));
    Json entries = Json::array();
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(listing.get());
      if (entry == nullptr) {
        if (errno != 0) return io_failure_message(kListFailed, errno);
        break;
      }
      const std::string_view name(entry->d_name);
      if (name == "." || name == "..") continue;
      unsigned char type = entry->d_type;
      if (type == DT_UNKNOWN) {
        // Only for file systems whose listing carries no types.
        struct stat own {};
        if (::fstatat(::dirfd(listing.get()), entry->d_name, &own, AT_SYMLINK_NOFOLLOW) != 0) {
          return io_failure_message(kListFailed, errno);
        }
        type = S_ISDIR(own.st_mode) ? DT_DIR : S_ISLNK(own.st_mode) ? DT_LNK : DT_REG;
      }
      Json item = Json::object();
      item["name"] = name_text(name);
      item["isDirectory"] = type == DT_DIR;
      item["isFile"] = type != DT_DIR && type != DT_LNK;
      entries.push_back(std::move(item));
    }
    return entries;
  });
}

// What the path leads to decides, links followed: a dangling link is
// missing, a link to a folder holding entries is refused without
// "recursive". What is deleted is the name itself: a file, a FIFO, a device
// or a socket is never opened, and a link is removed as a link, never
// through it, "recursive" or not (its folder and what it holds stay). A
// folder goes with everything below it when recursive, or only when empty.
extern "C" char* file_manager_remove(const char* path, const char* base_dir, bool recursive) {
  return guarded_entry([&]() -> vx::Result<Json> {
    VX_ASSIGN_OR_RETURN(FileManagerPath target,
                        path_argument(path, kPathLabel, base_dir, kBaseLabel, FinalLink::kNamed));
    VX_ASSIGN_OR_RETURN(EntryInFolder entry, existing_named_entry(target, kRemoveFailed));
    struct stat own {};
    struct stat led {};
    if (!entry_status(entry, own, led)) return path_refusal(kNoSuchPath, target.as_passed);
    VX_TRY(refuse_base_folder(entry, target));
    if (entry.name == ".") return io_failure_message(kRemoveFailed, EBUSY);
    if (S_ISLNK(own.st_mode) && S_ISDIR(led.st_mode) && !recursive) {
      // Only whether the folder holds anything is read through the link.
      UniqueFd folder(::openat(entry.folder.get(), entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!folder) return io_failure_message(kRemoveFailed, errno);
      VX_ASSIGN_OR_RETURN(Listing listing, list_folder(std::move(folder), kRemoveFailed));
      VX_ASSIGN_OR_RETURN(std::optional<std::string> first, next_name(listing.get(), kRemoveFailed));
      if (first) return path_refusal(kFolderNotEmpty, target.as_passed);
    }
    if (!S_ISDIR(own.st_mode)) {
      if (::unlinkat(entry.folder.get(), entry.name.c_str(), 0) != 0) return io_failure_message(kRemoveFailed, errno);
      return Json(nullptr);
    }
    if (recursive) {
      VX_TRY(remove_tree(entry.folder.get(), entry.name, target, kRemoveFailed, 0));
      return Json(nullptr);
    }
    UniqueFd folder(::openat(entry.folder.get(), entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) return io_failure_message(kRemoveFailed, errno);
    VX_ASSIGN_OR_RETURN(Listing listing, list_folder(std::move(folder), kRemoveFailed));
    VX_ASSIGN_OR_RETURN(std::optional<std::string> first, next_name(listing.get(), kRemoveFailed));
    if (first) return path_refusal(kFolderNotEmpty, target.as_passed);
    if (::unlinkat(entry.folder.get(), entry.name.c_str(), AT_REMOVEDIR) != 0) return io_failure_message(kRemoveFailed, errno);
    return Json(nullptr);
  });
}

extern "C" char* file_manager_copy_file(const char* from, const char* to, const char* from_base, const char* to_base) {
  return guarded_entry([&]() -> vx::Result<Json> {
    VX_ASSIGN_OR_RETURN(std::string from_text, read_required_text_argument(from, kFromLabel));
    VX_ASSIGN_OR_RETURN(std::string to_text, read_required_text_argument(to, kToLabel));
    VX_ASSIGN_OR_RETURN(std::optional<std::string> source_base, read_optional_text_argument(from_base, kFromBaseLabel));
    VX_ASSIGN_OR_RETURN(std::optional<std::string> target_base, read_optional_text_argument(to_base, kToBaseLabel));
    VX_ASSIGN_OR_RETURN(FileManagerPath source, resolve_file_manager_path(from_text, source_base));
    VX_ASSIGN_OR_RETURN(FileManagerPath target, resolve_file_manager_path(to_text, target_base, FinalLink::kNamed));
    if (source.absolute == target.absolute) return plain_refusal(kSamePath);
    if (same_or_nested(source.absolute, target.absolute)) return path_refusal(kNested, from_text);
    if (!readable(source.resolved)) return path_refusal(kNoSuchPath, from_text);
    // The source is read through one descriptor, opened without blocking and
    // checked to be a regular file (a FIFO or a device is refused).
    auto opened = open_file_manager_path(source, O_RDONLY | O_NONBLOCK, 0, kReadStatusFailed);
    struct stat st {};
    if (!opened.ok()) {
      if (::stat(source.resolved.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return path_refusal(kNotAFile, from_text);
      return opened.error();
    }
    if (::fstat(opened->get(), &st) != 0) return io_failure_message(kReadStatusFailed, errno);
    if (!S_ISREG(st.st_mode)) return path_refusal(kNotAFile, from_text);
    VX_ASSIGN_OR_RETURN(EntryInFolder destination, open_named_entry(target, kTemporaryFailed));
    VX_TRY(refuse_base_folder(destination, target));
    if (::fstatat(destination.folder.get(), destination.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISDIR(st.st_mode)) return path_refusal(kDestinationIsFolder, to_text);
    } else if (errno != ENOENT) {
      return io_failure_message(kReadStatusFailed, errno);
    }
    VX_TRY(refuse_special_entry(destination, target, kNotFileOrFolder));
    VX_TRY(copy_file_via_temporary(opened->get(), destination));
    return Json(nullptr);
  });
}

extern "C" char* file_manager_rename(const char* old_path, const char* new_path, const char* old_base,
                                    const char* new_base) {
  return guarded_entry([&]() -> vx::Result<Json> {
    VX_ASSIGN_OR_RETURN(std::string old_text, read_required_text_argument(old_path, kOldLabel));
    VX_ASSIGN_OR_RETURN(std::string new_text, read_required_text_argument(new_path, kNewLabel));
    VX_ASSIGN_OR_RETURN(std::optional<std::string> source_base, read_optional_text_argument(old_base, kOldBaseLabel));
    VX_ASSIGN_OR_RETURN(std::optional<std::string> target_base, read_optional_text_argument(new_base, kNewBaseLabel));
    VX_ASSIGN_OR_RETURN(FileManagerPath source, resolve_file_manager_path(old_text, source_base, FinalLink::kNamed));
    VX_ASSIGN_OR_RETURN(FileManagerPath target, resolve_file_manager_path(new_text, target_base, FinalLink::kNamed));
    // The old path exists when what it leads to does (a dangling link is
    // missing); a link is then moved as a link.
    VX_ASSIGN_OR_RETURN(EntryInFolder from, existing_named_entry(source, kRenameFailed));
    struct stat own {};
    struct stat led {};
    if (!entry_status(from, own, led)) return path_refusal(kNoSuchPath, old_text);
    // A path renamed onto itself changes nothing, a base folder included.
    if (source.absolute == target.absolute) return Json(nullptr);
    VX_TRY(refuse_base_folder(from, source));
    // A destination whose folder is missing fails below, after the path checks.
    auto opened_to = open_named_entry(target, kRenameFailed);
    if (opened_to.ok()) VX_TRY(refuse_base_folder(*opened_to, target));
    if (same_or_nested(source.absolute, target.absolute)) return path_refusal(kNested, old_text);
    VX_ASSIGN_OR_RETURN(EntryInFolder to, std::move(opened_to));
    if (from.name == "." || to.name == ".") return io_failure_message(kRenameFailed, EBUSY);
    if (special(own.st_mode)) return path_refusal(kNotFileOrFolder, old_text);
    VX_TRY(refuse_special_entry(to, target, kNotFileOrFolder));
    if (::renameat(from.folder.get(), from.name.c_str(), to.folder.get(), to.name.c_str()) == 0) return Json(nullptr);
    if (errno != EXDEV) return io_failure_message(kRenameFailed, errno);
    VX_TRY(move_across_volumes(from, to, target));
    return Json(nullptr);
  });
}

extern "C" char* file_manager_exists(const char* path, const char* base_dir) {
  return guarded_entry([&]() -> vx::Result<Json> {
    VX_ASSIGN_OR_RETURN(FileManagerPath target, path_argument(path, kPathLabel, base_dir, kBaseLabel));
    return Json(open_file_manager_path(target, O_PATH, 0, kReadStatusFailed).ok());
  });
}

extern "C" char* file_manager_stat(const char* path, const char* base_dir) {
  return guarded_entry([&]() -> vx::Result<Json> {
    VX_ASSIGN_OR_RETURN(FileManagerPath target, path_argument(path, kPathLabel, base_dir, kBaseLabel));
    // Links are followed: one whose target is missing has no status to read,
    // as `exists` answers false for it.
    VX_ASSIGN_OR_RETURN(UniqueFd opened, open_file_manager_path(target, O_PATH, 0, kReadStatusFailed));
    return file_status_of_fd(opened.get());
  });
}

extern "C" char* file_manager_write_text_file(const char* path, const char* content, std::size_t content_length,
                                              const char* base_dir, bool append, bool create_dirs) {
  return guarded_entry([&]() -> vx::Result<Json> {
    const auto text = [&]() -> vx::Result<std::string_view> {
      // No text at all is a lost argument, never an empty file.
      if (content == nullptr) return plain_refusal(std::string(kContentLabel) + " " + std::string(kMissingArgument));
      const std::string_view given(content, content_length);
      if (!vx::is_valid_utf8(given)) {
        return plain_refusal(std::string(kContentLabel) + " " + std::string(kInvalidUtf8Argument));
      }
      return given;
    };
    return write_whole_file(path, text, base_dir, append, create_dirs);
  });
}

// A null buffer with a count is a lost argument, not an empty file: it is
// refused rather than replacing the file with nothing.
extern "C" char* file_manager_write_file(const char* path, const std::uint8_t* bytes, std::uint64_t count,
                                         const char* base_dir, bool append, bool create_dirs) {
  return guarded_entry([&]() -> vx::Result<Json> {
    const auto data = [&]() -> vx::Result<std::string_view> {
      if (bytes == nullptr && count != 0) {
        return plain_refusal(std::string(kContentLabel) + " " + std::string(kMissingArgument));
      }
      if (bytes == nullptr) return std::string_view();
      return std::string_view(reinterpret_cast<const char*>(bytes), count);
    };
    return write_whole_file(path, data, base_dir, append, create_dirs);
  });
}
