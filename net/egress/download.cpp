#include "net/egress/download.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <memory>

#include "net/egress/io_error.h"
#include "net/egress/sockets.h"

namespace vx::egress {
namespace {

constexpr std::string_view kWriteContext = "writing the download destination";

Error interrupted() { return io_error(IoErrorKind::other, std::string(kDownloadInterrupted)); }

}  // namespace

Status write_download_body(const TransferControl* control, std::atomic<std::uint64_t>& counter,
                           TransferErrorSlot& slot, int fd, const ProgressCallback& progress,
                           std::span<const std::uint8_t> chunk) {
  const std::uint64_t so_far = counter.load();
  if (control) {
    if (control->cancel_check) {
      if (auto text = control->cancel_check()) {
        slot.store({TransferError::Kind::cancelled, std::move(*text), std::nullopt});
        return interrupted();
      }
    }
    if (control->deadline && std::chrono::steady_clock::now() >= *control->deadline) {
      slot.store({TransferError::Kind::message, std::string(kDownloadDeadlineExceeded), std::nullopt});
      return interrupted();
    }
    const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - so_far;
    const std::uint64_t total = chunk.size() > room ? std::numeric_limits<std::uint64_t>::max() : so_far + chunk.size();
    if (total > control->byte_limit) {
      slot.store({TransferError::Kind::size_limit_exceeded, {}, std::nullopt});
      return interrupted();
    }
  }
  std::size_t written = 0;
  while (written < chunk.size()) {
    const ssize_t n = ::write(fd, chunk.data() + written, chunk.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Error cause = n < 0 ? os_io_error(errno) : io_error(IoErrorKind::other, "failed to write whole buffer");
      slot.store({TransferError::Kind::io, std::string(kWriteContext), std::move(cause)});
      return io_error(IoErrorKind::other, std::string(kDownloadWriteFailed));
    }
    written += static_cast<std::size_t>(n);
  }
  const std::uint64_t now_total = so_far + chunk.size();
  counter.store(now_total);
  if (progress) progress(now_total, 0);
  return ok_status();
}

boost::asio::awaitable<DirectDownloadOutcome> async_direct_http_download(DirectHttpRequest request,
                                                                         std::filesystem::path destination,
                                                                         TransferControl control,
                                                                         ProgressCallback progress) {
  DirectDownloadOutcome outcome;
  OwnedSocket file(::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!file.valid()) {
    outcome.result = os_io_error(errno);
    co_return outcome;
  }
  struct Shared {
    std::atomic<std::uint64_t> counter{0};
    TransferErrorSlot slot;
  };
  auto shared = std::make_shared<Shared>();
  const int fd = file.get();
  BodySink sink = [shared, fd, control = std::move(control), progress = std::move(progress)](
                      std::span<const std::uint8_t> chunk) {
    return write_download_body(&control, shared->counter, shared->slot, fd, progress, chunk);
  };
  outcome.result = co_await async_direct_http_send(std::move(request), std::move(sink));
  outcome.transfer_error = shared->slot.load();
  outcome.bytes = shared->counter.load();
  co_return outcome;
}

}  // namespace vx::egress
