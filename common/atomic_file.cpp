#include "common/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/crypto.h"

namespace vx {

namespace {

Error io_error(const std::string& what, const std::filesystem::path& path, int err) {
  return make_error("io_error", what + " " + path.string() + ": " + std::strerror(err));
}

Status write_all(int fd, std::string_view bytes, const std::filesystem::path& path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_error("cannot write", path, errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok_status();
}

Status fsync_folder(const std::filesystem::path& folder) {
  int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return io_error("cannot open folder", folder, errno);
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return io_error("cannot sync folder", folder, err);
  return ok_status();
}

}  // namespace

Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes, const AtomicWriteOptions& options) {
  const auto folder = path.parent_path();
  if (options.create_parents && !folder.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return make_error("io_error", "cannot create folder " + folder.string() + ": " + ec.message());
  }
  std::filesystem::path temp;
  int fd = -1;
  if (!options.temporary_name.empty()) {
    temp = folder / options.temporary_name;
    if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return io_error("cannot replace", temp, errno);
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, options.mode);
    if (fd < 0) return io_error("cannot create", temp, errno);
  }
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    auto suffix = random_bytes(8);
    if (!suffix.ok()) return std::move(suffix).error();
    temp = path;
    temp += ".tmp-" + hex_encode(suffix.value());
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, options.mode);
    if (fd < 0 && errno != EEXIST) return io_error("cannot create", temp, errno);
  }
  if (fd < 0) return io_error("cannot create", temp, EEXIST);
  auto discard = [&](Error error) {
    ::close(fd);
    ::unlink(temp.c_str());
    return error;
  };
  if (::fchmod(fd, options.mode) != 0) return discard(io_error("cannot set mode of", temp, errno));
  if (auto st = write_all(fd, bytes, temp); !st.ok()) return discard(st.error());
  if (::fsync(fd) != 0) return discard(io_error("cannot sync", temp, errno));
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return io_error("cannot close", temp, err);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    Error failed = io_error("cannot replace", path, err);
    failed.code = "replace_failed";
    return failed;
  }
  return fsync_folder(folder);
}

Result<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer before the
  // regular-file check below refuses it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    int err = errno;
    return make_error(err == ENOENT ? "not_found" : "io_error",
                      "cannot open " + path.string() + ": " + std::strerror(err));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return make_error("io_error", path.string() + " is not a regular file");
  }
  std::string out;
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return io_error("cannot read", path, err);
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > max_bytes) {
      ::close(fd);
      return make_error("too_large", path.string() + " is larger than " + std::to_string(max_bytes) + " bytes");
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace vx
