#include "diagnostics/bundle/internal/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

namespace vx::diagnostics::bundle::internal {
namespace {

bool is_link_at(int dir_fd, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

BundleError linked_path_error() { return bundle_error(ErrorCategory::kPermissionDenied, "linked_archive_path"); }

BundleResult<UniqueFd> open_folder_at(int dir_fd, const std::string& name) {
  const int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) return UniqueFd(fd);
  const int err = errno;
  // O_DIRECTORY|O_NOFOLLOW answers ENOTDIR for a link; tell it from a file.
  if (err == ELOOP || (err == ENOTDIR && is_link_at(dir_fd, name))) return linked_path_error();
  return os_error(err);
}

BundleStatus check_entry_not_linked(int dir_fd, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return os_error(errno);
  }
  if (S_ISLNK(st.st_mode)) return linked_path_error();
  return {};
}

BundleResult<UniqueFd> create_folder_path(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec && ec.value() != EEXIST) return os_error(ec.value());
  return open_folder_at(AT_FDCWD, path);
}

BundleResult<UniqueFd> open_file_at(int dir_fd, const std::string& name, int flags, mode_t mode) {
  const int fd = ::openat(dir_fd, name.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, mode);
  if (fd < 0) {
    const int err = errno;
    if (err == ELOOP) return linked_path_error();
    return os_error(err);
  }
  UniqueFd file(fd);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return os_error(errno);
  if (!S_ISREG(st.st_mode)) return linked_path_error();
  // Regular files ignore O_NONBLOCK; clear it anyway so later reads are plain.
  ::fcntl(file.get(), F_SETFL, ::fcntl(file.get(), F_GETFL) & ~O_NONBLOCK);
  return file;
}

BundleResult<std::vector<std::string>> list_folder(int folder_fd) {
  // A listing of its own: the held descriptor keeps its position untouched.
  const int listing_fd = ::dup(folder_fd);
  if (listing_fd < 0) return os_error(errno);
  DIR* listing = ::fdopendir(listing_fd);
  if (listing == nullptr) {
    const int err = errno;
    ::close(listing_fd);
    return os_error(err);
  }
  ::rewinddir(listing);
  std::vector<std::string> names;
  errno = 0;
  while (dirent* entry = ::readdir(listing)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  const int err = errno;
  ::closedir(listing);
  if (err != 0) return os_error(err);
  return names;
}

BundleStatus remove_tree_at(int dir_fd, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return os_error(errno);
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(dir_fd, name.c_str(), 0) != 0) return os_error(errno);
    return {};
  }
  auto folder = open_folder_at(dir_fd, name);
  if (!folder.ok()) return std::move(folder).error();
  auto names = list_folder(folder->get());
  if (!names.ok()) return std::move(names).error();
  for (const auto& child : names.value()) VX_TRY(remove_tree_at(folder->get(), child));
  if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0) return os_error(errno);
  return {};
}

BundleStatus write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) return bundle_error(ErrorCategory::kOther, "write_zero");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

BundleStatus fsync_fd(int fd) {
  if (::fsync(fd) != 0) return os_error(errno);
  return {};
}

}  // namespace vx::diagnostics::bundle::internal
