#pragma once
// One download's bytes: an HTTP GET whose final response body streams into a
// staging file beside the destination, published over the destination by a
// rename only when the transfer completed (whatever its status). A failure, a
// cancel, a deadline or a size stop removes the staging file and leaves the
// destination as it was. While a direct egress route is published the request
// goes through the direct egress client (bound to the physical interface,
// 5 redirects); otherwise through an ordinary client of the same core
// (unbound, 10 redirects, "accept: */*" unless given, the proxy the
// environment names). The call blocks its thread until the end.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "common/unique_fd.h"
#include "files/download_lease.h"
#include "net/egress/download.h"
#include "net/egress/http.h"

namespace vx::files {

inline constexpr std::string_view kSizeLimitExceeded = "Download size limit exceeded";
inline constexpr std::uint64_t kDefaultDirectTimeoutMs = 60000;
inline constexpr std::uint64_t kDirectRedirects = 5;
inline constexpr std::uint64_t kRegularRedirects = 10;

// Codes of the transfer's failure texts (beside those of download_lease.h).
inline constexpr std::string_view kCodeCancelled = "download_cancelled";
inline constexpr std::string_view kCodeDeadline = "download_deadline_exceeded";
inline constexpr std::string_view kCodeSizeLimit = "download_size_limit";
inline constexpr std::string_view kCodeNetworkFailed = "download_network_failed";

using TransferControl = egress::TransferControl;

struct TransferResult {
  std::string path;          // the destination text, lexically cleaned
  double size = 0;           // body bytes written
  std::uint16_t status_code = 0;
};

// Makes the final look at the owner's cancel and deadline and the
// publication one step (the gate checks, then calls `publish`), so a cancel
// either comes before the publication (nothing published) or after it (the
// download stays published). The gate must not call the control's checks
// itself while it holds what they lock. Without a gate the control's check
// and the publication simply follow each other.
using PublishGate = std::function<Status(const std::function<Status()>& publish)>;

struct TransferRequest {
  std::string url;
  std::string destination;  // the text the caller gave
  egress::HttpHeaders headers;
  egress::ProgressCallback progress;  // (bytes written, declared total or 0), on the transfer's thread
  std::optional<std::uint64_t> timeout_ms;
  const TransferControl* control = nullptr;
  const PublishGate* gate = nullptr;
  // When set, receives the staged file's descriptor (open to read) once it
  // is published, so the caller reads what was written whatever stands at
  // the destination's name afterwards.
  UniqueFd* published_file = nullptr;
};

// The transfer into the destination that `lease` holds (the staging file goes
// into the folder the lease resolved).
Result<TransferResult> download_to_destination(const DownloadDestinationLease& lease, const TransferRequest& request);

// Claims the destination, transfers, gives the destination back whatever
// happened. `control` is optional (the rule resources pass their cancel
// check, deadline and size cap).
Result<TransferResult> download_with_destination_lease(std::string_view url, std::string_view dest_path,
                                                       const egress::HttpHeaders& headers,
                                                       egress::ProgressCallback progress,
                                                       std::optional<std::uint64_t> timeout_ms,
                                                       const TransferControl* control = nullptr);
// The same on a worker thread, for callers on an event loop.
boost::asio::awaitable<Result<TransferResult>> async_download_with_destination_lease(
    std::string url, std::string dest_path, egress::HttpHeaders headers, egress::ProgressCallback progress,
    std::optional<std::uint64_t> timeout_ms, TransferControl control);

// The control's checks on a byte count; the failure as its text.
std::optional<Error> check_transfer_control(const TransferControl& control, std::uint64_t count);
std::string transfer_error_text(const egress::TransferError& error);

// Creates the missing folders above `file` (labelled failure text).
Status ensure_parent_directory(const std::filesystem::path& file);

// Trust anchors (PEM) every later download accepts on top of the system's,
// on either path; empty for none. For tests against a server of their own.
void set_download_trust_anchors(std::string pem);

}  // namespace vx::files
