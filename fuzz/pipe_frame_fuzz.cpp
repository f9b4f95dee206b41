// The reply frame reader against arbitrary bytes from the peer: one payload of
// the announced length within the limit, or one transport or frame error.

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "runtime/pipe_transport.h"

using namespace vx::runtime;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  // Larger inputs than the socket buffer are cut; the reader sees an early close.
  std::size_t sent = 0;
  while (sent < size) {
    ssize_t n = send(fds[1], data + sent, size - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  shutdown(fds[1], SHUT_WR);
  std::uint32_t limit = size > 0 && (data[0] & 1) ? kSnapshotReplyLimit : kMaxFramePayload;
  PipeConnection connection(fds[0], PipeClock::now() + std::chrono::seconds(2));
  auto payload = pipe_transfer_frames(connection, std::string_view("\x01\x00\x00\x00{", 5), limit);
  if (payload.ok()) {
    if (sent < 4) std::abort();
    unsigned char header[4] = {data[0], data[1], data[2], data[3]};
    if (payload.value().size() != read_frame_length(header) || payload.value().size() > limit ||
        payload.value().empty()) {
      std::abort();
    }
    if (payload.value() != std::string(reinterpret_cast<const char*>(data) + 4, payload.value().size())) std::abort();
  } else {
    auto kind = payload.error().kind;
    if (kind != IpcError::Kind::kIo && kind != IpcError::Kind::kEmptyFrame && kind != IpcError::Kind::kFrameTooLarge) {
      std::abort();
    }
  }
  close(fds[1]);
  return 0;
}
