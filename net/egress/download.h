#pragma once
// Downloads over the direct egress: the body sink that writes to a file under
// a caller's control (cancel check, deadline, byte limit), and the
// event-loop form that streams a response into a file.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "net/egress/http.h"

namespace vx::egress {

inline constexpr std::string_view kDownloadInterrupted = "controlled download interrupted";
inline constexpr std::string_view kDownloadWriteFailed = "download destination write failed";
inline constexpr std::string_view kDownloadDeadlineExceeded = "download deadline exceeded";

struct TransferControl {
  // A text stops the transfer as cancelled with that text.
  std::function<std::optional<std::string>()> cancel_check;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::uint64_t byte_limit = UINT64_MAX;
};

struct TransferError {
  enum class Kind { cancelled, message, size_limit_exceeded, io };
  Kind kind = Kind::message;
  std::string text;          // the cancel text, the message, or the I/O context label
  std::optional<Error> io;   // for Kind::io

  bool operator==(const TransferError&) const = default;
};

// The first failure of a transfer, shared with whoever watches it.
class TransferErrorSlot {
 public:
  void store(TransferError error) {
    std::lock_guard lock(mutex_);
    if (!error_) error_ = std::move(error);
  }
  std::optional<TransferError> load() const {
    std::lock_guard lock(mutex_);
    return error_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<TransferError> error_;
};

// Writes one body chunk to `fd` after the control's checks; adds it to
// `counter` and reports (counter, 0) to `progress`. A failure is stored in
// `slot` and answered as an I/O error of kind other.
Status write_download_body(const TransferControl* control, std::atomic<std::uint64_t>& counter,
                           TransferErrorSlot& slot, int fd, const ProgressCallback& progress,
                           std::span<const std::uint8_t> chunk);

struct DirectDownloadOutcome {
  Result<DirectHttpResponseHead> result = Error{};
  std::optional<TransferError> transfer_error;  // why the sink stopped the transfer
  std::uint64_t bytes = 0;
};

// Streams the final response's body (whatever its status) into
// `destination`, created or truncated, under `control`.
boost::asio::awaitable<DirectDownloadOutcome> async_direct_http_download(DirectHttpRequest request,
                                                                         std::filesystem::path destination,
                                                                         TransferControl control,
                                                                         ProgressCallback progress = {});

}  // namespace vx::egress
