#include "common/atomic_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include "common/crypto.h"
#include "common/fd_io.h"
#include "common/unique_fd.h"

namespace vx {

bool path_holds_nul(const std::filesystem::path& path) {
  return path.native().find('\0') != std::string::npos;
}

namespace {

Error io_error(const std::string& what, const std::filesystem::path& path, int err) {
  return make_error("io_error", what + " " + path.string() + ": " + std::strerror(err));
}

bool special(mode_t mode) { return !S_ISREG(mode) && !S_ISDIR(mode) && !S_ISLNK(mode); }

Status sync_folder(int folder_fd, const std::filesystem::path& shown) {
  // The folder may be held as O_PATH, which fsync refuses: sync a real one.
  UniqueFd folder(::openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return io_error("cannot open folder", shown, errno);
  if (::fsync(folder.get()) != 0) return io_error("cannot sync folder", shown, errno);
  return ok_status();
}

}  // namespace

Status check_replaceable_at(int folder_fd, const std::string& name, const std::filesystem::path& shown) {
  struct stat own {};
  if (::fstatat(folder_fd, name.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return ok_status();
    return io_error("cannot read the status of", shown, errno);
  }
  struct stat target = own;
  // A link is replaced as a name, but one that leads to a device is refused
  // all the same: whoever wrote it meant the device.
  if (S_ISLNK(own.st_mode) && ::fstatat(folder_fd, name.c_str(), &target, 0) != 0) return ok_status();
  if (special(own.st_mode) || special(target.st_mode)) {
    return make_error("not_replaceable", shown.string() + " is not a regular file or folder");
  }
  return ok_status();
}

namespace {

Status write_at(int folder_fd, const std::string& name, std::string_view bytes, const AtomicWriteOptions& options,
                const std::filesystem::path& shown, Status* folder_sync, int& os_error) {
  auto io_error = [&os_error](const std::string& what, const std::filesystem::path& path, int err) {
    os_error = err;
    return vx::io_error(what, path, err);
  };
  VX_TRY(check_replaceable_at(folder_fd, name, shown));
  std::string temp;
  std::filesystem::path temp_shown;
  UniqueFd fd;
  if (!options.temporary_name.empty()) {
    temp = options.temporary_name;
    temp_shown = shown.parent_path() / temp;
    if (::unlinkat(folder_fd, temp.c_str(), 0) != 0 && errno != ENOENT) {
      return io_error("cannot replace", temp_shown, errno);
    }
    fd = UniqueFd(::openat(folder_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, options.mode));
    if (!fd) return io_error("cannot create", temp_shown, errno);
  }
  for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
    auto suffix = random_bytes(8);
    if (!suffix.ok()) return std::move(suffix).error();
    temp = name + ".tmp-" + hex_encode(suffix.value());
    temp_shown = shown;
    temp_shown += ".tmp-" + hex_encode(suffix.value());
    fd = UniqueFd(::openat(folder_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, options.mode));
    if (!fd && errno != EEXIST) return io_error("cannot create", temp_shown, errno);
  }
  if (!fd) return io_error("cannot create", temp_shown, EEXIST);
  auto discard = [&](Error error) {
    fd.reset();
    ::unlinkat(folder_fd, temp.c_str(), 0);
    return error;
  };
  if (::fchmod(fd.get(), options.mode) != 0) return discard(io_error("cannot set mode of", temp_shown, errno));
  if (const int failed = write_all_fd(fd.get(), bytes); failed != 0) return discard(io_error("cannot write", temp_shown, failed));
  if (::fsync(fd.get()) != 0) return discard(io_error("cannot sync", temp_shown, errno));
  if (::close(fd.release()) != 0) {
    const int err = errno;
    ::unlinkat(folder_fd, temp.c_str(), 0);
    return io_error("cannot close", temp_shown, err);
  }
  // Checked again at the last moment: a FIFO or socket made meanwhile stays.
  if (auto st = check_replaceable_at(folder_fd, name, shown); !st.ok()) {
    ::unlinkat(folder_fd, temp.c_str(), 0);
    return st;
  }
  if (::renameat(folder_fd, temp.c_str(), folder_fd, name.c_str()) != 0) {
    const int err = errno;
    ::unlinkat(folder_fd, temp.c_str(), 0);
    Error failed = io_error("cannot replace", shown, err);
    failed.code = "replace_failed";
    return failed;
  }
  Status synced = sync_folder(folder_fd, shown.parent_path());
  if (folder_sync != nullptr) *folder_sync = std::move(synced);
  return ok_status();
}

}  // namespace

Status write_file_atomic_at(int folder_fd, const std::string& name, std::string_view bytes,
                            const AtomicWriteOptions& options, const std::filesystem::path& shown,
                            Status* folder_sync) {
  if (name.find('\0') != std::string::npos) {
    if (options.os_error != nullptr) *options.os_error = EINVAL;
    return io_error("cannot replace", shown, EINVAL);
  }
  int os_error = 0;
  Status written = write_at(folder_fd, name, bytes, options, shown, folder_sync, os_error);
  if (options.os_error != nullptr) *options.os_error = written.ok() ? 0 : os_error;
  return written;
}

Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes, const AtomicWriteOptions& options,
                         Status* folder_sync) {
  auto failed = [&options](Error error, int err) {
    if (options.os_error != nullptr) *options.os_error = err;
    return error;
  };
  if (path_holds_nul(path)) return failed(io_error("cannot replace", path, EINVAL), EINVAL);
  const auto folder = path.parent_path();
  if (options.create_parents && !folder.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return failed(make_error("io_error", "cannot create folder " + folder.string() + ": " + ec.message()), ec.value());
  }
  UniqueFd folder_fd(::open(folder.empty() ? "." : folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder_fd) {
    const int err = errno;
    return failed(io_error("cannot open folder", folder, err), err);
  }
  const std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..") return failed(io_error("cannot replace", path, EISDIR), EISDIR);
  return write_file_atomic_at(folder_fd.get(), name, bytes, options, path, folder_sync);
}

int rename_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (path_holds_nul(from) || path_holds_nul(to)) return EINVAL;
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  (void)::unlink(from.c_str());
  return 0;
}

namespace {

// The one read loop of a regular file, into a buffer `resize(n)` makes n bytes
// long (keeping what it holds; null when no memory). The room is the size the
// file had plus one byte, so a file that kept its size ends with one read that
// answers 0 and no growth; one that grows is followed up to one byte past the
// cap, which is then refused. `length` ends as the bytes read.
template <class Resize>
int read_regular_file(int fd, std::size_t max_bytes, std::size_t& length, Resize resize) {
  length = 0;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return kNotRegularFile;
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return kLargerThanCap;
  // One byte past the cap shows a file that grew beyond it; a whole-file
  // read has no such byte.
  const std::size_t most_room = max_bytes == kWholeFile ? kWholeFile : max_bytes + 1;
  std::size_t room = static_cast<std::size_t>(st.st_size) + 1;
  char* start = resize(room);
  if (start == nullptr) return ENOMEM;
  for (;;) {
    if (length == room) {
      if (room > max_bytes) return kLargerThanCap;
      if (room == most_room) return ENOMEM;
      const std::size_t step = std::max<std::size_t>(room, 64 * 1024);
      room = most_room - room <= step ? most_room : room + step;
      start = resize(room);
      if (start == nullptr) return ENOMEM;
    }
    const ssize_t n = ::read(fd, start + length, room - length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    length += static_cast<std::size_t>(n);
  }
}

}  // namespace

int read_open_file_bytes(int fd, std::size_t max_bytes, std::string& out) {
  out.clear();
  std::size_t length = 0;
  const int failed = read_regular_file(fd, max_bytes, length, [&](std::size_t n) -> char* {
    try {
      out.resize(n);
    } catch (const std::bad_alloc&) {
      return nullptr;
    } catch (const std::length_error&) {
      return nullptr;
    }
    return out.data();
  });
  out.resize(failed == 0 ? length : 0);
  return failed;
}

int read_open_file_block(int fd, std::size_t max_bytes, MallocBytes& out) {
  out = MallocBytes();
  std::size_t length = 0;
  const int failed = read_regular_file(fd, max_bytes, length, [&](std::size_t n) -> char* {
    void* grown = std::realloc(out.data, n);
    if (grown == nullptr) return nullptr;
    out.data = static_cast<std::uint8_t*>(grown);
    out.capacity = n;
    return static_cast<char*>(grown);
  });
  if (failed != 0) {
    out = MallocBytes();
    return failed;
  }
  // Shrunk to the bytes read (in place: a smaller size never moves them).
  if (length == 0) {
    out = MallocBytes();
    return 0;
  }
  if (length < out.capacity) {
    if (void* shrunk = std::realloc(out.data, length); shrunk != nullptr) {
      out.data = static_cast<std::uint8_t*>(shrunk);
      out.capacity = length;
    }
  }
  out.size = length;
  return 0;
}

int read_file_bytes(const std::filesystem::path& path, std::size_t max_bytes, std::string& out) {
  out.clear();
  if (path_holds_nul(path)) return EINVAL;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return errno;
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode)) return EISDIR;
  return read_open_file_bytes(fd.get(), max_bytes, out);
}

Result<std::string> read_open_file(int fd, std::size_t max_bytes, const std::filesystem::path& shown) {
  std::string out;
  switch (const int failed = read_open_file_bytes(fd, max_bytes, out)) {
    case 0: return out;
    case kNotRegularFile: return make_error("io_error", shown.string() + " is not a regular file");
    case kLargerThanCap:
      return make_error("too_large", shown.string() + " is larger than " + std::to_string(max_bytes) + " bytes");
    default: return io_error("cannot read", shown, failed);
  }
}

Result<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer before the
  // regular-file check refuses it.
  const bool invalid_name = path_holds_nul(path);
  UniqueFd fd(invalid_name ? -1 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    const int err = invalid_name ? EINVAL : errno;
    return make_error(err == ENOENT ? "not_found" : "io_error",
                      "cannot open " + path.string() + ": " + std::strerror(err));
  }
  return read_open_file(fd.get(), max_bytes, path);
}

}  // namespace vx
