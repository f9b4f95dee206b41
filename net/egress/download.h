#pragma once
// Downloads over the direct egress: the body sink that writes to a file under
// a caller's control (cancel check, deadline, byte limit). The download itself
// (staging, publication, leases) is files/download_transfer.h.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "common/result.h"
#include "net/egress/http.h"

namespace vx::egress {

inline constexpr std::string_view kDownloadInterrupted = "controlled download interrupted";
inline constexpr std::string_view kDownloadWriteFailed = "download destination write failed";
inline constexpr std::string_view kDownloadDeadlineExceeded = "download deadline exceeded";
// The label of a chunk that could not be written, unless the caller names its own.
inline constexpr std::string_view kDownloadWriteContext = "writing the download destination";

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

// The control's checks on a byte count, in order: the cancel check's text
// (cancelled), a deadline that has come ("download deadline exceeded"), a
// count above the byte limit (size limit exceeded). The first failure wins.
std::optional<TransferError> transfer_control_failure(const TransferControl& control, std::uint64_t count);
// The count after adding `length`, held at 2^64 - 1.
std::uint64_t saturating_add(std::uint64_t count, std::uint64_t length);

// Writes one body chunk to `fd` after the control's checks; adds it to
// `counter` and reports (counter, 0) to `progress`. A failure is stored in
// `slot` (a failed write under `write_label`) and answered as an I/O error of
// kind other.
Status write_download_body(const TransferControl* control, std::atomic<std::uint64_t>& counter,
                           TransferErrorSlot& slot, int fd, const ProgressCallback& progress,
                           std::span<const std::uint8_t> chunk,
                           std::string_view write_label = kDownloadWriteContext);

}  // namespace vx::egress
