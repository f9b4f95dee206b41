/*
 * Sends one blocking POST per call and folds the outcome into a reply or the retryable network
 * error. Both post methods pick their headers and timeout, then share run_upload_exchange, which
 * builds the request, supplies the abort check and maps the response. A 404 or 500 reaches the
 * caller as a successful result, so the caller has to look at the status.
 */
#include "diagnostics/service/upload_transport.h"

#include <chrono>

#include "api/request/request.h"

namespace vx::diagnostics {
namespace {

local_diagnostics::UploadError network_error() { return local_diagnostics::upload_error("network_error", true); }

// Any failure to exchange, or an answer without a status, is the one
// retryable network error; any status is a reply.
UploadResult<UploadHttpReply> map_upload_response(api::ApiResult<api::FetchResult> outcome) {
  if (!outcome.ok()) return network_error();
  auto response = api::read_upload_response(std::move(outcome).value());
  if (!response.ok()) return network_error();
  return UploadHttpReply{response->status, std::string(response->body.begin(), response->body.end())};
}

UploadResult<UploadHttpReply> run_upload_exchange(const std::string& url, std::vector<api::Header> headers,
                                                  const std::string& body, std::uint64_t timeout_ms,
                                                  const UploadJobControl& control) {
  try {
    auto options = api::build_upload_request(url, std::move(headers), timeout_ms);
    // Captures control by reference, so it must stay alive until the exchange returns. The
    // deadline is a steady clock time and is independent of timeout_ms; whichever comes first ends
    // the request.
    auto aborted = [&control] { return control.cancelled() || std::chrono::steady_clock::now() >= control.deadline; };
    return map_upload_response(api::run_upload_request(
        std::move(options), std::vector<std::uint8_t>(body.begin(), body.end()), aborted));
  } catch (...) {
    // No random source for the request id, or a runtime that failed underneath.
    return network_error();
  }
}

}  // namespace

UploadResult<UploadHttpReply> HttpClientLogUploadTransport::post_json(const std::string& url, const std::string& body,
                                                                      const UploadJobControl& control) {
  return run_upload_exchange(url, {{"Content-Type", "application/json"}, {"Accept", "application/json"}}, body,
                             kUploadJsonTimeoutMs, control);
}

UploadResult<UploadHttpReply> HttpClientLogUploadTransport::post_upload(
    const std::string& url, const std::string& body, const std::string& content_type, const UploadJobControl& control,
    const std::function<void(std::uint64_t, std::uint64_t)>& progress) {
  const auto total = static_cast<std::uint64_t>(body.size());
  // Progress has two steps, not a running count: 0 before sending and the full size once a reply
  // has come. A 300,000 byte body reports (0, 300000) then (300000, 300000), and an empty one
  // reports (0, 0) twice.
  if (progress) progress(0, total);
  auto reply = run_upload_exchange(url, {{"Content-Type", content_type}, {"Content-Length", std::to_string(total)}},
                                   body, kUploadFormTimeoutMs, control);
  // A failed exchange skips the final report, while an error status such as 500 still gets it.
  if (reply.ok() && progress) progress(total, total);
  return reply;
}

std::shared_ptr<ClientLogUploadTransport> make_client_log_upload_transport() {
  return std::make_shared<HttpClientLogUploadTransport>();
}

}  // namespace vx::diagnostics
