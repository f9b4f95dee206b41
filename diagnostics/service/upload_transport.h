#pragma once
// The client log upload's HTTP exchanges: each operation is one POST through
// the request layer's executor (its shared runtime, its registry of in-flight
// requests and the ordinary HTTP client), so upload traffic leaves like every
// other API request. A watchdog turns the job's cancel flag or deadline into
// a cancellation of the request within 10 ms.
//
// Threads: called on the job's "client-log-upload" thread, which blocks for
// the whole exchange; never from a "request-worker" thread.

#include <memory>

#include "diagnostics/local_diagnostics/upload_job.h"

namespace vx::diagnostics {

using local_diagnostics::ClientLogUploadTransport;
using local_diagnostics::UploadHttpReply;
using local_diagnostics::UploadJobControl;
using local_diagnostics::UploadResult;

inline constexpr std::uint64_t kUploadJsonTimeoutMs = 30'000;
inline constexpr std::uint64_t kUploadFormTimeoutMs = 120'000;

// Holds no state: every exchange builds what it needs and drops it before
// returning. Any failure to exchange is {"network_error", retryable}; any
// HTTP status is a reply.
class HttpClientLogUploadTransport final : public ClientLogUploadTransport {
 public:
  UploadResult<UploadHttpReply> post_json(const std::string& url, const std::string& body,
                                          const UploadJobControl& control) override;
  UploadResult<UploadHttpReply> post_upload(
      const std::string& url, const std::string& body, const std::string& content_type,
      const UploadJobControl& control,
      const std::function<void(std::uint64_t sent, std::uint64_t total)>& progress) override;
};

std::shared_ptr<ClientLogUploadTransport> make_client_log_upload_transport();

}  // namespace vx::diagnostics
