#pragma once
// Whole reads and writes on a file descriptor: short transfers are repeated
// and interrupted calls retried. Results are 0 or the errno.

#include <cstdint>
#include <string>
#include <string_view>

namespace vx {

// All of `bytes`; a write that moves nothing is EIO.
int write_all_fd(int fd, std::string_view bytes);
// Up to `count` bytes at `offset` into `out` (fewer only at the end of the file).
int read_at_fd(int fd, std::uint64_t offset, std::size_t count, std::string& out);

}  // namespace vx
