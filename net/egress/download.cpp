#include "net/egress/download.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "net/egress/io_error.h"

namespace vx::egress {
namespace {

Error interrupted() { return io_error(IoErrorKind::other, std::string(kDownloadInterrupted)); }

}  // namespace

std::uint64_t saturating_add(std::uint64_t count, std::uint64_t length) {
  const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - count;
  return length > room ? std::numeric_limits<std::uint64_t>::max() : count + length;
}

std::optional<TransferError> transfer_control_failure(const TransferControl& control, std::uint64_t count) {
  if (control.cancel_check) {
    if (auto text = control.cancel_check()) return TransferError{TransferError::Kind::cancelled, std::move(*text), std::nullopt};
  }
  if (control.deadline && std::chrono::steady_clock::now() >= *control.deadline) {
    return TransferError{TransferError::Kind::message, std::string(kDownloadDeadlineExceeded), std::nullopt};
  }
  if (count > control.byte_limit) return TransferError{TransferError::Kind::size_limit_exceeded, {}, std::nullopt};
  return std::nullopt;
}

Status write_download_body(const TransferControl* control, std::atomic<std::uint64_t>& counter,
                           TransferErrorSlot& slot, int fd, const ProgressCallback& progress,
                           std::span<const std::uint8_t> chunk, std::string_view write_label) {
  const std::uint64_t so_far = counter.load();
  if (control) {
    if (auto failure = transfer_control_failure(*control, saturating_add(so_far, chunk.size()))) {
      slot.store(std::move(*failure));
      return interrupted();
    }
  }
  std::size_t written = 0;
  while (written < chunk.size()) {
    const ssize_t n = ::write(fd, chunk.data() + written, chunk.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Error cause = n < 0 ? os_io_error(errno) : write_zero_error();
      slot.store({TransferError::Kind::io, std::string(write_label), std::move(cause)});
      return io_error(IoErrorKind::other, std::string(kDownloadWriteFailed));
    }
    written += static_cast<std::size_t>(n);
  }
  const std::uint64_t now_total = so_far + chunk.size();
  counter.store(now_total);
  if (progress) progress(now_total, 0);
  return ok_status();
}

}  // namespace vx::egress
