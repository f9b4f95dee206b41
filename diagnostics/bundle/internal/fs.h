#pragma once
// File-system steps of the collector on held folder descriptors: every name
// is opened relative to a folder already open and never followed when it is
// a link, so nothing is checked by path and then opened by path.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/unique_fd.h"
#include "diagnostics/bundle/bundle_error.h"

namespace vx::diagnostics::bundle::internal {

BundleError linked_path_error();  // "linked_archive_path" (PermissionDenied)

// Opens folder `name` under `dir_fd` (AT_FDCWD for a path): a link gives
// "linked_archive_path"; other failures are the errno.
BundleResult<UniqueFd> open_folder_at(int dir_fd, const std::string& name);
// The entry's own attributes, not followed: a link is "linked_archive_path",
// a missing entry passes, any other failure is the errno. Nothing is opened.
BundleStatus check_entry_not_linked(int dir_fd, const std::string& name);
// The same, creating the folder and its missing parents first (mode 0700).
BundleResult<UniqueFd> create_folder_path(const std::string& path);

// Opens a file under `dir_fd` without following a link ("linked_archive_path")
// with `flags` (O_CLOEXEC|O_NOFOLLOW|O_NONBLOCK are added). A special file
// (not a regular file) is refused like a link, since reading one can block.
BundleResult<UniqueFd> open_file_at(int dir_fd, const std::string& name, int flags, mode_t mode = 0600);

// The names in an open folder, without "." and "..".
BundleResult<std::vector<std::string>> list_folder(int folder_fd);

// Deletes `name` under `dir_fd` with all its contents, never following a link
// (a link is deleted as the entry itself).
BundleStatus remove_tree_at(int dir_fd, const std::string& name);

// write(2) until all is written; EINTR is retried, a zero write fails.
BundleStatus write_all(int fd, std::string_view bytes);
BundleStatus fsync_fd(int fd);

}  // namespace vx::diagnostics::bundle::internal
