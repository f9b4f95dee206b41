#include "common/fd_io.h"

#include <unistd.h>

#include <cerrno>

namespace vx {

int write_all_fd(int fd, std::string_view bytes, WriteCall write_call) {
  while (!bytes.empty()) {
    const ssize_t n = write_call != nullptr ? write_call(fd, bytes.data(), bytes.size())
                                            : ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

int read_at_fd(int fd, std::uint64_t offset, std::size_t count, std::string& out) {
  out.resize(count);
  std::size_t got = 0;
  while (got < count) {
    const ssize_t n = ::pread(fd, out.data() + got, count - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      out.resize(got);
      return errno;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return 0;
}

}  // namespace vx
