// The file manager's path, file and folder entries.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "common/atomic_file.h"
#include "common/utf8.h"
#include "files/download_lease.h"
#include "files/file_manager_ffi.h"
#include "files/internal/file_manager.h"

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

struct CloseDir {
  void operator()(DIR* listing) const { ::closedir(listing); }
};

bool readable(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Result<FileManagerPath> path_argument(const char* path, std::string_view path_label, const char* base,
                                      std::string_view base_label) {
  VX_ASSIGN_OR_RETURN(std::string text, required_text(path, path_label));
  VX_ASSIGN_OR_RETURN(std::optional<std::string> folder, optional_text(base, base_label));
  return resolve_file_manager_path(text, folder);
}

Result<std::string> read_whole(const FileManagerPath& path) {
  VX_ASSIGN_OR_RETURN(UniqueFd fd, open_file_manager_path(path, O_RDONLY, 0, kReadFailed));
  std::string bytes;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return step_failure(kReadFailed, errno);
    if (n == 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

Status write_all(int fd, std::string_view bytes, std::string_view context) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return step_failure(context, errno);
    if (n == 0) return step_failure(context, make_error("io", "failed to write whole buffer"));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok_status();
}

fs::path temporary_sibling_path(const fs::path& destination, int attempt) {
  fs::path folder = destination.parent_path();
  if (folder.empty()) folder = ".";
  return folder / (".fm-tmp-" + std::to_string(::getpid()) + "-" + std::to_string(attempt));
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

Status copy_file_via_temporary(const fs::path& source, const fs::path& destination) {
  fs::path temporary;
  for (int attempt = 0; attempt < kTemporaryAttempts; ++attempt) {
    temporary = temporary_sibling_path(destination, attempt);
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      std::error_code ec;
      fs::copy_file(source, temporary, fs::copy_options::overwrite_existing, ec);
      if (ec) {
        (void)::unlink(temporary.c_str());
        return step_failure(kCopyFailed, ec.value());
      }
      if (::rename(temporary.c_str(), destination.c_str()) != 0) {
        const int error = errno;
        (void)::unlink(temporary.c_str());
        return step_failure(kReplaceFailed, error);
      }
      return ok_status();
    }
    if (errno != EEXIST) return step_failure(kTemporaryFailed, errno);
  }
  return plain_refusal(kTemporaryExhausted);
}

Status copy_directory_tree(const fs::path& source, const fs::path& destination) {
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) return step_failure(kCopyFolderFailed, errno);
  std::error_code ec;
  if (S_ISREG(st.st_mode)) {
    fs::create_directories(destination.parent_path(), ec);
    if (ec) return step_failure(kCopyFolderFailed, ec.value());
    fs::copy_file(source, destination, fs::copy_options::overwrite_existing, ec);
    if (ec) return step_failure(kCopyFolderFailed, ec.value());
    return ok_status();
  }
  fs::create_directories(destination, ec);
  if (ec) return step_failure(kCopyFolderFailed, ec.value());
  fs::directory_iterator entries(source, ec);
  if (ec) return step_failure(kCopyFolderFailed, ec.value());
  for (; entries != fs::directory_iterator(); entries.increment(ec)) {
    VX_TRY(copy_directory_tree(entries->path(), destination / entries->path().filename()));
  }
  if (ec) return step_failure(kCopyFolderFailed, ec.value());
  return ok_status();
}

Status move_across_volumes(const FileManagerPath& source, const FileManagerPath& destination) {
  const fs::path& from = source.absolute;
  const fs::path& to = destination.absolute;
  struct stat own {};
  if (::lstat(to.c_str(), &own) == 0 && S_ISDIR(own.st_mode)) {
    return path_refusal(kDestinationIsFolder, name_text(to.native()));
  }
  if (::lstat(from.c_str(), &own) != 0) return step_failure(kReadStatusFailed, errno);
  if (S_ISDIR(own.st_mode)) {
    fs::path temporary;
    bool made = false;
    for (int attempt = 0; attempt < kTemporaryAttempts && !made; ++attempt) {
      temporary = temporary_sibling_path(to, attempt);
      if (::mkdir(temporary.c_str(), 0700) == 0) {
        made = true;
      } else if (errno != EEXIST) {
        return step_failure(kTemporaryFailed, errno);
      }
    }
    if (!made) return plain_refusal(kTemporaryExhausted);
    if (auto copied = copy_directory_tree(from, temporary); !copied.ok()) {
      remove_quietly(temporary);
      return copied;
    }
    // The copy's folder takes the source's permissions once it is complete.
    (void)::chmod(temporary.c_str(), own.st_mode & 07777);
    if (::rename(temporary.c_str(), to.c_str()) != 0) {
      const int error = errno;
      remove_quietly(temporary);
      return step_failure(kReplaceFailed, error);
    }
  } else {
    VX_TRY(copy_file_via_temporary(from, to));
  }
  if (::lstat(from.c_str(), &own) != 0) return step_failure(kRemoveSourceFailed, errno);
  std::error_code ec;
  if (S_ISDIR(own.st_mode)) {
    fs::remove_all(from, ec);
  } else {
    fs::remove(from, ec);
  }
  if (ec) return step_failure(kRemoveSourceFailed, ec.value());
  return ok_status();
}

bool same_or_nested(const fs::path& a, const fs::path& b) { return path_is_within(a, b) || path_is_within(b, a); }

// A read-only file (owner write bit clear) is not written, by anyone: the
// write fails as opening it would for its owner.
Result<unsigned> replaceable_mode(const fs::path& target) {
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) return 0644u;
  if (S_ISDIR(st.st_mode)) return step_failure(kWriteFailed, EISDIR);
  if ((st.st_mode & S_IWUSR) == 0) return step_failure(kWriteFailed, EACCES);
  return static_cast<unsigned>(st.st_mode & 07777);
}

Result<Json> write_whole_file(const char* path, std::string_view bytes, const char* base, bool append, bool create_dirs) {
  VX_ASSIGN_OR_RETURN(FileManagerPath target, path_argument(path, kPathLabel, base, kBaseLabel));
  if (create_dirs) {
    std::error_code ec;
    fs::create_directories(target.resolved.parent_path(), ec);
    if (ec) return step_failure(kCreateParentsFailed, ec.value());
  }
  VX_ASSIGN_OR_RETURN(const unsigned mode, replaceable_mode(target.resolved));
  if (append) {
    VX_ASSIGN_OR_RETURN(UniqueFd fd,
                        open_file_manager_path(target, O_WRONLY | O_APPEND | O_CREAT, 0666, kAppendOpenFailed));
    VX_TRY(write_all(fd.get(), bytes, kAppendWriteFailed));
    return Json(nullptr);
  }
  // Written whole beside the file and renamed over it, through a link to
  // where the link leads.
  AtomicWriteOptions options;
  options.mode = mode;
  options.create_parents = false;
  auto written = write_file_atomic(target.resolved, bytes, options);
  if (!written.ok()) return step_failure(kWriteFailed, written.error());
  return Json(nullptr);
}

}  // namespace
}  // namespace vx::files::internal

using namespace vx::files::internal;
namespace fs = std::filesystem;

extern "C" char* file_manager_resolve_path(const char* path, const char* base_dir) {
  return guarded_entry([&]() -> vx::Result<Json> {
    VX_ASSIGN_OR_RETURN(FileManagerPath resolved, path_argument(path, kPathLabel, base_dir, kBaseLabel));
    return Json(name_text(resolved.absolute.native()));
  });
}

extern "C" char* file_manager_read_text_file(const char* path, const char* base_dir) {
  return guarded_entry([&]() -> vx::Result<Json> {
    VX_ASSIGN_OR_RETURN(FileManagerPath target, path_argument(path, kPathLabel, base_dir, kBaseLabel));
    VX_ASSIGN_OR_RETURN(std::string bytes, read_whole(target));
    if (!vx::is_valid_utf8(bytes)) return step_failure(kReadFailed, vx::make_error("io", std::string(kNotUtf8)));
    return Json(std::move(bytes));
  });
}

extern "C" void file_manager_read_file(FileBytesResult* result, const char* path, const char* base_dir) {
  if (result == nullptr) return;
  try {
    auto target = path_argument(path, kPathLabel, base_dir, kBaseLabel);
    if (!target.ok()) return fill_bytes_failure(result, target.error().message);
    fill_bytes(result, read_whole(*target));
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
      std::error_code ec;
      fs::create_directories(target.absolute, ec);
      if (ec) return step_failure(kCreateFoldersFailed, ec.value());
      if (!fs::is_directory(target.absolute, ec)) return step_failure(kCreateFoldersFailed, EEXIST);
    } else if (::mkdir(target.absolute.c_str(), 0777) != 0) {
      return step_failure(kCreateFolderFailed, errno);
    }
    return Json(nullptr);
  });
}

extern "C" char* file_manager_read_dir(const char* path, const char* base_dir) {
  return guarded_entry([&]() -> vx::Result<Json> {
    VX_ASSIGN_OR_RETURN(FileManagerPath target, path_argument(path, kPathLabel, base_dir, kBaseLabel));
    struct stat st {};
    if (::stat(target.absolute.c_str(), &st) != 0) return step_failure(kListFailed, errno);
    if (!S_ISDIR(st.st_mode)) return path_refusal(kNotAFolder, target.as_passed);
    std::unique_ptr<DIR, CloseDir> listing(::opendir(target.absolute.c_str()));
    if (!listing) return step_failure(kListFailed, errno);
    Json entries = Json::array();
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(listing.get());
      if (entry == nullptr) {
        if (errno != 0) return step_failure(kListFailed, errno);
        break;
      }
      const std::string_view name(entry->d_name);
      if (name == "." || name == "..") continue;
      unsigned char type = entry->d_type;
      if (type == DT_UNKNOWN) {
        // Only for file systems whose listing carries no types.
        struct stat own {};
        if (::fstatat(::dirfd(listing.get()), entry->d_name, &own, AT_SYMLINK_NOFOLLOW) != 0) {
          return step_failure(kListFailed, errno);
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

extern "C" char* file_manager_remove(const char* path, const char* base_dir, bool recursive) {
  return guarded_entry([&]() -> vx::Result<Json> {
    VX_ASSIGN_OR_RETURN(FileManagerPath target, path_argument(path, kPathLabel, base_dir, kBaseLabel));
    if (!readable(target.absolute)) return path_refusal(kNoSuchPath, target.as_passed);
    struct stat st {};
    if (::stat(target.absolute.c_str(), &st) != 0) return step_failure(kReadStatusFailed, errno);
    std::error_code ec;
    if (!S_ISDIR(st.st_mode)) {
      if (::unlink(target.absolute.c_str()) != 0) return step_failure(kRemoveFailed, errno);
    } else if (recursive) {
      fs::remove_all(target.absolute, ec);
      if (ec) return step_failure(kRemoveFailed, ec.value());
    } else {
      std::unique_ptr<DIR, CloseDir> listing(::opendir(target.absolute.c_str()));
      if (!listing) return step_failure(kRemoveFailed, errno);
      for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(listing.get());
        if (entry == nullptr) {
          if (errno != 0) return step_failure(kRemoveFailed, errno);
          break;
        }
        const std::string_view name(entry->d_name);
        if (name != "." && name != "..") return path_refusal(kFolderNotEmpty, target.as_passed);
      }
      if (::rmdir(target.absolute.c_str()) != 0) return step_failure(kRemoveFailed, errno);
    }
    return Json(nullptr);
  });
}

extern "C" char* file_manager_copy_file(const char* from, const char* to, const char* from_base, const char* to_base) {
  return guarded_entry([&]() -> vx::Result<Json> {
    VX_ASSIGN_OR_RETURN(std::string from_text, required_text(from, kFromLabel));
    VX_ASSIGN_OR_RETURN(std::string to_text, required_text(to, kToLabel));
    VX_ASSIGN_OR_RETURN(std::optional<std::string> source_base, optional_text(from_base, kFromBaseLabel));
    VX_ASSIGN_OR_RETURN(std::optional<std::string> target_base, optional_text(to_base, kToBaseLabel));
    VX_ASSIGN_OR_RETURN(FileManagerPath source, resolve_file_manager_path(from_text, source_base));
    VX_ASSIGN_OR_RETURN(FileManagerPath target, resolve_file_manager_path(to_text, target_base));
    if (source.absolute == target.absolute) return plain_refusal(kSamePath);
    if (same_or_nested(source.absolute, target.absolute)) return path_refusal(kNested, from_text);
    if (!readable(source.absolute)) return path_refusal(kNoSuchPath, from_text);
    struct stat st {};
    if (::stat(source.absolute.c_str(), &st) != 0) return step_failure(kReadStatusFailed, errno);
    if (!S_ISREG(st.st_mode)) return path_refusal(kNotAFile, from_text);
    if (::lstat(target.absolute.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return path_refusal(kDestinationIsFolder, to_text);
    } else if (errno != ENOENT) {
      return step_failure(kReadStatusFailed, errno);
    }
    VX_TRY(copy_file_via_temporary(source.absolute, target.absolute));
    return Json(nullptr);
  });
}

extern "C" char* file_manager_rename(const char* old_path, const char* new_path, const char* old_base,
                                    const char* new_base) {
  return guarded_entry([&]() -> vx::Result<Json> {
    VX_ASSIGN_OR_RETURN(std::string old_text, required_text(old_path, kOldLabel));
    VX_ASSIGN_OR_RETURN(std::string new_text, required_text(new_path, kNewLabel));
    VX_ASSIGN_OR_RETURN(std::optional<std::string> source_base, optional_text(old_base, kOldBaseLabel));
    VX_ASSIGN_OR_RETURN(std::optional<std::string> target_base, optional_text(new_base, kNewBaseLabel));
    VX_ASSIGN_OR_RETURN(FileManagerPath source, resolve_file_manager_path(old_text, source_base));
    VX_ASSIGN_OR_RETURN(FileManagerPath target, resolve_file_manager_path(new_text, target_base));
    if (!readable(source.absolute)) return path_refusal(kNoSuchPath, old_text);
    if (source.absolute == target.absolute) return Json(nullptr);
    if (same_or_nested(source.absolute, target.absolute)) return path_refusal(kNested, old_text);
    if (::rename(source.absolute.c_str(), target.absolute.c_str()) == 0) return Json(nullptr);
    if (errno != EXDEV) return step_failure(kRenameFailed, errno);
    VX_TRY(move_across_volumes(source, target));
    return Json(nullptr);
  });
}

extern "C" char* file_manager_exists(const char* path, const char* base_dir) {
  return guarded_entry([&]() -> vx::Result<Json> {
    VX_ASSIGN_OR_RETURN(FileManagerPath target, path_argument(path, kPathLabel, base_dir, kBaseLabel));
    return Json(readable(target.absolute));
  });
}

extern "C" char* file_manager_stat(const char* path, const char* base_dir) {
  return guarded_entry([&]() -> vx::Result<Json> {
    VX_ASSIGN_OR_RETURN(FileManagerPath target, path_argument(path, kPathLabel, base_dir, kBaseLabel));
    return file_status_of_path(target.absolute);
  });
}

extern "C" char* file_manager_write_text_file(const char* path, const char* content, std::size_t content_length,
                                              const char* base_dir, bool append, bool create_dirs) {
  return guarded_entry([&]() -> vx::Result<Json> {
    if (content == nullptr && content_length != 0) {
      return plain_refusal(std::string(kContentLabel) + " " + std::string(kMissingArgument));
    }
    const std::string_view text = content == nullptr ? std::string_view() : std::string_view(content, content_length);
    if (!vx::is_valid_utf8(text)) {
      return plain_refusal(std::string(kContentLabel) + " " + std::string(kInvalidUtf8Argument));
    }
    return write_whole_file(path, text, base_dir, append, create_dirs);
  });
}

extern "C" char* file_manager_write_file(const char* path, const std::uint8_t* bytes, std::uint64_t count,
                                         const char* base_dir, bool append, bool create_dirs) {
  return guarded_entry([&]() -> vx::Result<Json> {
    const std::string_view data =
        bytes == nullptr ? std::string_view() : std::string_view(reinterpret_cast<const char*>(bytes), count);
    return write_whole_file(path, data, base_dir, append, create_dirs);
  });
}
