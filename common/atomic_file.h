#pragma once
// Durable replacement of a file: a reader sees the old content or the new, never a mix.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.h"

namespace vx {

// Whether a path holds a NUL. No file name holds one, and a system call would
// read the path only up to it, so every call here fails such a path as a name
// no file system takes (EINVAL, "Invalid argument") instead of acting on the
// path before the NUL.
bool path_holds_nul(const std::filesystem::path& path);

struct AtomicWriteOptions {
  // Permission bits of the new file (before umask is not applied: set exactly).
  unsigned mode = 0644;
  // Create missing parent folders (mode 0700).
  bool create_parents = true;
  // The temporary file's name in the target's folder, for formats that fix
  // it; empty: a unique random one. An entry of that name is removed first
  // (never followed), then the file is made exclusively.
  std::string temporary_name;
  // When set, a failed write leaves here the errno of the step that failed
  // (0 when the failure is a refusal, not a system error), for callers that
  // report the system's number.
  int* os_error = nullptr;
};

// Writes a temporary file beside `path` (unique name, O_EXCL), fsyncs it,
// renames it over `path` and fsyncs the folder. Errors: "io_error",
// "not_replaceable" (see check_replaceable_at), or "replace_failed" when only
// the rename failed (the temporary file is gone). Once the rename is done the
// new content is in place: a failed fsync of the folder afterwards is not a
// failed write, it is reported through `folder_sync` when given.
Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                         const AtomicWriteOptions& options = {}, Status* folder_sync = nullptr);
// The same inside an open folder: `name` is one component, never followed
// when it is a link (the link itself is replaced). `shown` names the file in
// messages. `create_parents` is not used.
Status write_file_atomic_at(int folder_fd, const std::string& name, std::string_view bytes,
                            const AtomicWriteOptions& options, const std::filesystem::path& shown,
                            Status* folder_sync = nullptr);

// Whether the entry `name` of an open folder may be replaced or removed by
// name: nothing there, a regular file, a folder, or a link (the name itself;
// a link to a device, FIFO or socket is refused). Devices, FIFOs and sockets
// are refused with "not_replaceable": renaming over one or unlinking it takes
// away what other programs open by that name (/dev/zero, a service's socket).
Status check_replaceable_at(int folder_fd, const std::string& name, const std::filesystem::path& shown);

// Renames `from` to `to` unless something stands at `to`: 0, EEXIST when it
// does, else the errno. File systems without RENAME_NOREPLACE (EINVAL,
// ENOSYS) get a hard link and an unlink, which refuse an existing name too.
int rename_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

// Reads a whole regular file; with `max_bytes` given, refuses anything larger
// ("too_large"), without reading more than that. Opened without blocking, so
// a FIFO is refused ("io_error", "... is not a regular file") instead of
// waiting for a writer, and a device (/dev/zero) the same way. A file whose
// bytes cannot be held fails with the system's text for ENOMEM ("io_error",
// "cannot read <path>: Cannot allocate memory").
inline constexpr std::size_t kWholeFile = SIZE_MAX;
Result<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes = kWholeFile);
// The same for a file already open (read from its current position).
Result<std::string> read_open_file(int fd, std::size_t max_bytes, const std::filesystem::path& shown);
// The same for callers with messages of their own: answers 0, the errno of
// the failed step (ENOMEM when the bytes cannot be held), kNotRegularFile or
// kLargerThanCap.
inline constexpr int kNotRegularFile = -2;
inline constexpr int kLargerThanCap = -3;
int read_open_file_bytes(int fd, std::size_t max_bytes, std::string& out);
// The same by path, opened without blocking, for callers that report the
// system's own error whatever stands at the name: 0, the errno of the open or
// of the read (EISDIR for a folder, which is what reading one says),
// kNotRegularFile for a FIFO, device or socket, or kLargerThanCap.
int read_file_bytes(const std::filesystem::path& path, std::size_t max_bytes, std::string& out);

// A block of malloc's holding bytes read, for callers that hand it to a C
// caller as it is (who frees it with free).
struct MallocBytes {
  std::uint8_t* data = nullptr;
  std::size_t size = 0;
  std::size_t capacity = 0;

  MallocBytes() = default;
  MallocBytes(const MallocBytes&) = delete;
  MallocBytes& operator=(const MallocBytes&) = delete;
  MallocBytes(MallocBytes&& other) noexcept { *this = std::move(other); }
  MallocBytes& operator=(MallocBytes&& other) noexcept {
    if (this != &other) {
      std::free(data);
      data = std::exchange(other.data, nullptr);
      size = std::exchange(other.size, 0);
      capacity = std::exchange(other.capacity, 0);
    }
    return *this;
  }
  ~MallocBytes() { std::free(data); }
};
// read_open_file_bytes into such a block: the bytes are read into it, with no
// copy afterwards, and the block is shrunk to them (capacity equals size). An
// empty file and a failure leave the block empty (no data).
int read_open_file_block(int fd, std::size_t max_bytes, MallocBytes& out);

}  // namespace vx
