#pragma once
// Downloads of rule sets and ACL files into a file under a lease on the
// destination path: a cancellation observer that also ticks every 25 ms, a
// size cap, and a time-out on the request.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "net/egress/http.h"

namespace vx::rules {

inline constexpr std::string_view kDestinationBusy = "download destination is busy";
inline constexpr std::string_view kDestinationRequired = "dest_path is required";
inline constexpr std::chrono::milliseconds kObserverInterval{25};

// A download's hold on its resolved destination path within this process.
class DownloadDestinationLease {
 public:
  DownloadDestinationLease(DownloadDestinationLease&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  DownloadDestinationLease& operator=(DownloadDestinationLease&&) = delete;
  ~DownloadDestinationLease();
  const std::string& path() const { return path_; }

 private:
  friend Result<DownloadDestinationLease> claim_download_destination(std::string_view destination);
  explicit DownloadDestinationLease(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

Result<DownloadDestinationLease> claim_download_destination(std::string_view destination);

// Lets tests add trust anchors or otherwise shape every outgoing request.
using DownloadRequestAdjuster = std::function<void(egress::DirectHttpRequest&)>;
void set_download_request_adjuster(DownloadRequestAdjuster adjuster);

inline constexpr std::uint32_t kMaxRedirects = 10;

struct ControlledDownloadFailure {
  enum class Kind { kFile, kNetwork, kSizeCap, kObserver, kInvalidArgument };
  Kind kind = Kind::kNetwork;
  std::string text;     // the observer's text, or what went wrong
  std::optional<Error> file_error;
};

struct ControlledDownloadOutcome {
  std::uint16_t status = 0;
  std::uint64_t bytes = 0;
};

// A failure text stops the download.
using DownloadObserver = std::function<std::optional<std::string>()>;

struct ControlledDownloadRequest {
  std::string url;
  std::string destination;
  egress::HttpHeaders headers;
  std::chrono::milliseconds timeout{0};
  std::uint64_t size_cap = 0;
  DownloadObserver observer;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  egress::ProgressCallback progress;
};

boost::asio::awaitable<Result<ControlledDownloadOutcome, ControlledDownloadFailure>> controlled_download(
    ControlledDownloadRequest request);

// The blocking form for the ACL update: (status, size) or an error text.
struct LeasedDownloadOutcome {
  double size = 0;
  std::uint16_t status = 0;
};
Result<LeasedDownloadOutcome> download_with_destination_lease(std::string_view url, const std::string& target,
                                                              const egress::HttpHeaders& headers,
                                                              egress::ProgressCallback progress,
                                                              std::optional<std::uint64_t> time_limit_ms,
                                                              std::uint64_t size_cap);

}  // namespace vx::rules
