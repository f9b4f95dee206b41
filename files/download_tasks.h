#pragma once
// Download tasks: prepared in one call (destination claimed, deadline fixed
// from the preparation), run at most once in another, cancelled at any time;
// a finished task keeps its outcome. The registry keeps the file manager's
// tasks under decimal ids from 1; the updater keeps its own table.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "files/download_lease.h"
#include "files/download_transfer.h"

namespace vx::files {

inline constexpr std::string_view kTaskAlreadyRunning = "download task is already running";
inline constexpr std::string_view kTaskCancelled = "download cancelled";
inline constexpr std::string_view kTaskPanicked = "download task panicked";
inline constexpr std::string_view kDeadlineOutOfRange = "download deadline is out of range";
inline constexpr std::string_view kTaskIdsExhausted = "download task IDs are exhausted";
inline constexpr std::string_view kInvalidTaskId = "invalid download task ID";
inline constexpr std::string_view kUnknownTaskId = "unknown download task ID";
inline constexpr std::string_view kOptionsInvalid = "download options JSON is invalid";

struct DownloadOptions {
  egress::HttpHeaders headers;            // in document order
  std::optional<std::uint64_t> timeout_ms;  // never 0
};

// Absent, blank or "null": no headers, no time-out. An object with neither
// "headers" nor "timeoutMs" is itself the header map.
Result<DownloadOptions> parse_download_options(std::optional<std::string_view> text);

using Deadline = std::chrono::steady_clock::time_point;
// `start` plus `timeout_ms`, or "download deadline is out of range".
Result<Deadline> deadline_after(Deadline start, std::uint64_t timeout_ms);

struct DownloadOutcome {
  enum class Kind { kCompleted, kFailed, kCancelled };
  Kind kind = Kind::kFailed;
  TransferResult result;  // kCompleted
  std::string message;    // kFailed
};

class DownloadTask {
 public:
  DownloadTask(std::string url, std::string dest_path, DownloadOptions options, std::optional<Deadline> deadline,
               DownloadDestinationLease lease);

  const std::string& url() const { return url_; }
  const std::string& dest_path() const { return dest_path_; }
  const DownloadOptions& options() const { return options_; }
  const std::optional<Deadline>& deadline() const { return deadline_; }

 private:
  friend Result<DownloadOutcome> run_download_task(const std::shared_ptr<DownloadTask>&, egress::ProgressCallback,
                                                   UniqueFd*);
  friend void cancel_download_task(DownloadTask&);
  friend std::optional<std::string> check_download_cancelled(DownloadTask&);

  enum class State { kReady, kRunning, kDone };
  const std::string url_;
  const std::string dest_path_;
  const DownloadOptions options_;
  const std::optional<Deadline> deadline_;
  std::mutex mutex_;
  std::optional<DownloadDestinationLease> lease_;
  State state_ = State::kReady;
  bool cancel_requested_ = false;  // while running
  bool published_ = false;         // while running: the download has reached its destination
  DownloadOutcome outcome_;        // kDone
};

// Reads the clock, checks the request and the options, fixes the deadline
// and claims the destination.
Result<std::shared_ptr<DownloadTask>> prepare_download_task(std::string_view url, std::string_view dest_path,
                                                            std::optional<std::string_view> options_text);
// The same from options already read and a deadline already fixed.
Result<std::shared_ptr<DownloadTask>> make_download_task(std::string_view url, std::string_view dest_path,
                                                         DownloadOptions options, std::optional<Deadline> deadline);

// Transfers once; later runs answer the stored outcome. A cancel or a
// deadline that comes before the download is published wins over the
// transfer; one that comes after it does not undo it. `published_file`, when
// set, receives the descriptor of the file the transfer wrote and published.
Result<DownloadOutcome> run_download_task(const std::shared_ptr<DownloadTask>& task,
                                          egress::ProgressCallback progress = {},
                                          UniqueFd* published_file = nullptr);
void cancel_download_task(DownloadTask& task);
std::optional<std::string> check_download_cancelled(DownloadTask& task);

// The process-wide registry of the file manager's tasks.
Result<std::uint64_t> register_download_task(std::shared_ptr<DownloadTask> task);
Result<std::uint64_t> parse_download_task_id(std::string_view text);
Result<std::shared_ptr<DownloadTask>> find_download_task(std::uint64_t id);
void remove_download_task(std::uint64_t id);

// An id counter: from 1, by compare-and-swap, never handing out 2^64 - 1.
class TaskIdCounter {
 public:
  Result<std::uint64_t> next();
  void set_next_for_testing(std::uint64_t next) { next_.store(next); }

 private:
  std::atomic<std::uint64_t> next_{1};
};
TaskIdCounter& download_task_ids();

}  // namespace vx::files
