#pragma once
// The client log upload job: the published archive is sent to the backend
// through a grant ("create-client-log-upload"), a multipart form post to the
// storage URL the grant names, and a confirmation
// ("complete-client-log-upload"), under one 300-second deadline and a
// cancellation flag. Every exchange goes through the upload transport; this
// file holds the job's own rules (requests, strict answer reading, checks,
// retries, waits, the form body).
//
// The login token and the grant's upload token travel only in request
// bodies: no error, snapshot or log line ever carries them.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/json_reader.h"
#include "common/result.h"
#include "common/unique_fd.h"
#include "diagnostics/bundle/folders.h"

namespace vx::diagnostics::local_diagnostics {

inline constexpr std::string_view kArchiveFileName = "diagnostics-latest.7z";
inline constexpr std::string_view kArchiveContentType = "application/x-7z-compressed";
inline constexpr std::string_view kGrantMethod = "create-client-log-upload";
inline constexpr std::string_view kCompleteMethod = "complete-client-log-upload";
inline constexpr std::chrono::seconds kUploadDeadline{300};
// The largest archive the job reads into memory and posts: 5 MiB. A larger
// published archive is refused with "file_too_large" before any request.
inline constexpr std::uint64_t kMaxUploadBytes = 5242880;
inline constexpr int kUploadCycles = 3;
inline constexpr int kCallAttempts = 3;
inline constexpr std::chrono::milliseconds kWaitSlice{50};

// The error value of the upload: a snake_case code, whether a new attempt may
// help, and a backend's retry-after (only times the next attempt of the same
// call; never published).
struct UploadError {
  std::string code;
  bool retryable = false;
  // Whole seconds, however many digits the backend wrote.
  std::optional<json::UnboundedCount> retry_after_seconds;
  bool operator==(const UploadError&) const = default;
};
inline UploadError upload_error(std::string code, bool retryable) { return UploadError{std::move(code), retryable, {}}; }

template <typename T>
using UploadResult = vx::Result<T, UploadError>;

using CancelFlag = std::shared_ptr<std::atomic<bool>>;
using SteadyTime = std::chrono::steady_clock::time_point;

// The job's deadline and cancellation flag, handed to every exchange.
struct UploadJobControl {
  SteadyTime deadline;
  CancelFlag cancel;
  bool cancelled() const { return cancel && cancel->load(std::memory_order_relaxed); }
};

// The monotonic clock and sleep of the job (tests drive both).
struct UploadClock {
  std::function<SteadyTime()> now;
  std::function<void(std::chrono::nanoseconds)> sleep;
  static UploadClock system();
};

struct UploadHttpReply {
  int status = 0;
  std::string body;
};

// The two blocking HTTP exchanges of the job. A failure to exchange is an
// error with its code ("network_error") and retryable flag.
class ClientLogUploadTransport {
 public:
  virtual ~ClientLogUploadTransport() = default;
  // POST, Content-Type and Accept "application/json", 30 s at most.
  virtual UploadResult<UploadHttpReply> post_json(const std::string& url, const std::string& body,
                                            const UploadJobControl& control) = 0;
  // POST with the content type and Content-Length, 120 s at most; reports
  // (0, total) before sending and (total, total) once answered.
  virtual UploadResult<UploadHttpReply> post_upload(const std::string& url, const std::string& body,
                                            const std::string& content_type, const UploadJobControl& control,
                                            const std::function<void(std::uint64_t sent, std::uint64_t total)>& progress) = 0;
};

struct ClientLogUploadParams {
  std::string rpc_url;
  std::string installation_id;
  std::string platform;
  std::string app_version;
  std::string bundle_id;
  std::string reason;
  std::optional<std::string> login_token;
  std::optional<std::string> device_model;
  std::optional<std::string> os_version;
  std::optional<std::string> log_start_time;
  std::optional<std::string> log_end_time;
};

// The published archive handed to the job: its file name, a read handle of
// its own and the hold that keeps archive.lock; released together when the
// job ends (or the start fails).
struct UploadArchive {
  std::string file_name;
  UniqueFd handle;
  std::optional<bundle::PublishedArchiveHold> hold;
};

struct Grant {
  std::string upload_id;
  std::string upload_token;
  std::string upload_expires_at;
  std::optional<std::string> token_expires_at;
  std::optional<json::UnboundedCount> max_file_bytes;  // past 64 bits: larger than any archive
  std::string upload_url;
  std::map<std::string, std::string> form_fields;  // ascending byte order of the names
};

struct Confirmation {
  std::string upload_id;
  std::string status;
  json::UnboundedCount file_size;
  std::string uploaded_at;
  std::string expires_at;
};

// ---- Rules ----
// An absolute URL (URL Standard) with scheme https, a host, and neither user
// name nor password. The start command applies it to rpcUrl, the job to the
// grant's uploadUrl.
bool check_https_endpoint(std::string_view url);
// The same rule as the start command's parameter check ("invalid_params").
UploadResult<bool> check_upload_rpc_url(std::string_view url);

// Waits `delay` in slices of at most 50 ms, watching the flag and the
// deadline ("cancelled", "deadline_exceeded"); a target after the deadline,
// one past what the clock holds included, fails at once.
UploadResult<bool> wait_before_retry(std::chrono::nanoseconds delay, const UploadJobControl& control,
                                     const UploadClock& clock);

// ---- Backend calls ----
// `error` is the JSON text of the answer's "error" member.
UploadError map_upload_server_error(std::string_view error);
// The answer of one attempt: the record of "result", or the attempt's error.
UploadResult<Grant> read_grant_answer(const UploadHttpReply& reply);
UploadResult<Confirmation> read_confirmation_answer(const UploadHttpReply& reply);

UploadResult<Grant> request_upload_grant(ClientLogUploadTransport& transport, const ClientLogUploadParams& params,
                                         std::uint64_t archive_size, const UploadJobControl& control,
                                         const UploadClock& clock);
UploadResult<Confirmation> complete_client_log_upload(ClientLogUploadTransport& transport, const std::string& rpc_url,
                                                      const Grant& grant, const UploadJobControl& control,
                                                      const UploadClock& clock);
UploadResult<bool> check_grant(const Grant& grant, std::uint64_t archive_size);
UploadResult<bool> check_confirmation(const Confirmation& confirmation, const Grant& grant,
                                      std::uint64_t archive_size);

// ---- The form ----
struct FormBody {
  std::string body;
  std::string content_type;
};
// "b-" and 32 lower-case hexadecimal digits of a new random UUID;
// "operation_failed" (retryable) when the random source fails.
UploadResult<std::string> new_form_boundary();
// The fields in byte order, then the archive, built around the archive's
// bytes in their own buffer ("invalid_response" when a field breaks a rule).
UploadResult<FormBody> upload_archive_form(const std::map<std::string, std::string>& fields, std::string archive,
                                           std::string_view boundary);

// ---- The job ----
enum class UploadPhase : std::uint8_t {
  kPreparing = 0,
  kRequestingGrant = 1,
  kUploading = 2,
  kConfirming = 3,
  kSucceeded = 4,
  kFailed = 5,
  kCancelled = 6,
};
// Called with the job's phase and progress as it moves.
using PhaseReporter = std::function<void(UploadPhase, std::optional<double>)>;

// The three stages; the confirmed upload id or the error.
UploadResult<std::string> run_client_log_upload(ClientLogUploadTransport& transport, const UploadClock& clock,
                                                const CancelFlag& cancel, const ClientLogUploadParams& params,
                                                UploadArchive& archive, const PhaseReporter& report);

}  // namespace vx::diagnostics::local_diagnostics
