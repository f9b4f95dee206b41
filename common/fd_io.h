#pragma once
// Whole reads and writes on a file descriptor: short transfers are repeated
// and interrupted calls retried. Results are 0 or the errno.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vx {

// The system's write, or a stand-in that tests give.
using WriteCall = long (*)(int fd, const void* data, std::size_t size);
// All of `bytes`; a write that moves nothing is EIO (never a reason to try
// again for ever).
int write_all_fd(int fd, std::string_view bytes, WriteCall write_call = nullptr);
// Up to `count` bytes at `offset` into `out` (fewer only at the end of the file).
int read_at_fd(int fd, std::uint64_t offset, std::size_t count, std::string& out);

}  // namespace vx
