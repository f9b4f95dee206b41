#pragma once
// The API request layer: one executor for every HTTP request the native side
// sends outside the tunnel (the bundle's direct requests, backend calls,
// domain discovery, the diagnostics upload). See api/README.md for the
// thread model, the code words and what the layers above call.
//
// Layers of one request, top to bottom:
//   request_with_dns_deadline / send_with_request_dns: DNS candidates,
//     deadline, cancellation (one attempt per candidate);
//   execute_http_request: one attempt over the ordinary client or, while a
//     direct egress route is held, send_via_direct_egress.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "api/async/async.h"
#include "api/request/diagnostics.h"
#include "common/result.h"
#include "net/dns/dns.h"

namespace vx::json {
template <typename T>
struct JsonTag;
template <typename Record>
struct RecordSpec;
}  // namespace vx::json

namespace vx::api {

// ---- Failures ------------------------------------------------------------

// A failure of the layer: a code word that lives for the whole process and a
// message for people.
struct ApiError {
  std::string_view code;
  std::string message;
  bool operator==(const ApiError& other) const { return code == other.code && message == other.message; }
};
using FetchFailure = ApiError;
// FetchFailure { code: "...", message: "..." }
std::ostream& operator<<(std::ostream& out, const ApiError& error);

template <typename T>
using ApiResult = Result<T, ApiError>;

// The transport code words (their canonical order is that of
// kTransportCodes) and the layer's own words.
namespace codes {
inline constexpr std::string_view kRequestCancelled = "request_cancelled";
inline constexpr std::string_view kRequestTimeout = "request_timeout";
inline constexpr std::string_view kRequestFailed = "request_failed";
inline constexpr std::string_view kInvalidArgument = "invalid_argument";
inline constexpr std::string_view kInvalidEndpoint = "invalid_endpoint";
inline constexpr std::string_view kCallbackFailed = "callback_failed";
inline constexpr std::string_view kDomainUnavailable = "domain_unavailable";
inline constexpr std::string_view kRuntimeInitFailed = "runtime_init_failed";
inline constexpr std::string_view kEncryptFailed = "encrypt_failed";
inline constexpr std::string_view kDecryptFailed = "decrypt_failed";
inline constexpr std::string_view kResponseDecodeFailed = "response_decode_failed";
inline constexpr std::string_view kResponseReadFailed = "response_read_failed";
inline constexpr std::string_view kDnsResolveFailed = "dns_resolve_failed";
inline constexpr std::string_view kConnectFailed = "connect_failed";
inline constexpr std::string_view kRedirectFailed = "redirect_failed";
inline constexpr std::string_view kRequestBuildFailed = "request_build_failed";
inline constexpr std::string_view kClientBuildFailed = "client_build_failed";
inline constexpr std::string_view kPlainTransportHtml = "plain_transport_html";
inline constexpr std::string_view kNonEncryptedHtml = "non_encrypted_html";
inline constexpr std::string_view kCipherTextInvalid = "cipher_text_invalid";
inline constexpr std::string_view kDirectEgressInactive = "direct_egress_inactive";
inline constexpr std::string_view kDirectEgressUnsupported = "direct_egress_unsupported";
// Not a transport code: a fault caught inside an entry.
inline constexpr std::string_view kInternalError = "internal_error";
}  // namespace codes

inline constexpr std::string_view kRequestCancelledMessage = "request cancelled";
inline constexpr std::string_view kRequestTimedOutMessage = "request timed out";

// The 22 transport words (the ApiErrorCode words) in their canonical order.
extern const std::string_view kTransportCodes[22];

// The transport word equal byte for byte to the text, as the constant word;
// nothing for any other text (and for a null pointer).
std::optional<std::string_view> api_error_code_name(const char* data, std::size_t length);
inline std::optional<std::string_view> api_error_code_name(std::string_view code) {
  return api_error_code_name(code.data(), code.size());
}
inline bool is_cancellation(const ApiError& error) { return error.code == codes::kRequestCancelled; }
inline bool is_timeout(const ApiError& error) { return error.code == codes::kRequestTimeout; }

ApiError request_cancelled_error();
// Milliseconds left before the deadline (at least 1), or the time-out failure
// once it has passed.
ApiResult<std::uint64_t> remaining_timeout(std::chrono::steady_clock::time_point deadline);
// The failure of a token that has fired; nothing without one or before.
std::optional<ApiError> check_request_cancelled(const std::optional<async::CancellationToken>& token);

// ---- Records -------------------------------------------------------------

struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};
// The record reader's spec of a header ("name" and "value" required, other
// members skipped; also the array form): the backend client's documents
// read their headers with it.
const json::RecordSpec<Header>& json_record_spec(json::JsonTag<Header>);


// The options of one request. Absent members are absent (not defaults).
struct FetchOptions {
  std::string url;
  std::optional<std::string> method;
  std::optional<std::vector<Header>> headers;
  std::optional<std::string> request_id;
  std::optional<std::uint64_t> timeout_ms;
  std::optional<std::string> ca_cert_pem;
  std::optional<std::vector<std::string>> connect_to;  // "host:target:port"
  std::optional<std::string> ip_override;
  std::optional<std::string> http_version;  // "http1", "http1.1", "http2"
  std::optional<std::uint32_t> max_redirects;
  std::optional<bool> allow_insecure;
  std::optional<std::string> accept_encoding;
  std::optional<bool> follow_redirects;
  std::optional<std::uint64_t> connect_timeout_ms;
  std::optional<std::vector<std::string>> pinned_public_keys;  // "sha256//" + base64 SPKI digest
  dns::DnsOptions dns;  // "skipDnsResolve", "dnsCandidates", "networkVersion"
};

// The outcome of one request: a response (ok tells whether its status is
// 2xx) or, built by api_error_new, a failure. The body travels beside the
// JSON document.
struct FetchResult {
  std::optional<std::string> request_id;
  bool ok = false;
  std::optional<std::uint16_t> status;
  std::optional<std::string> status_text;
  std::optional<std::string> response_url;
  std::vector<Header> headers;
  std::optional<std::string> error_code;
  std::optional<std::string> error_message;
  std::optional<nlohmann::ordered_json> timing;
  std::vector<std::uint8_t> body;
};
using ExecutorResponse = FetchResult;

FetchResult api_error_new(std::optional<std::string> request_id, std::string_view code, std::string message);

// Reads an options document; an unreadable one gives "invalid_argument" with
// "invalid request options: " and the reader's text with its position.
ApiResult<FetchOptions> read_fetch_options(std::string_view text);
// The compact JSON document of a result (the body is not part of it).
std::string write_fetch_result(const FetchResult& result);

// (bytes received so far, announced total when known)
using ProgressCallback = std::function<void(std::uint64_t, std::optional<std::uint64_t>)>;
using SharedProgress = std::shared_ptr<const ProgressCallback>;

// ---- Cancellation registry -----------------------------------------------

struct RequestRegistration {
  std::string request_id;
  std::uint64_t sequence = 0;
  async::CancellationToken token;
};

// Cancellation tokens of running requests by request id: direct requests,
// admitted backend requests and the diagnostics upload share it.
class ActiveRequestRegistry {
 public:
  // The id comes trimmed (nothing when blank); without an id nothing is
  // registered and the token is dropped.
  std::optional<RequestRegistration> register_cancellable_request(std::optional<std::string> request_id,
                                                                  async::CancellationToken token);
  // Fires the most recently registered token of the (trimmed) id.
  void cancel_latest(std::string_view request_id);
  void unregister(const RequestRegistration& registration);
  // Ids with at least one registration.
  std::size_t size() const;

 private:
  // Ids spread over shards, so the requests of many threads seldom meet on
  // one lock; every token of one id lives in its id's shard, so finding an
  // id's newest token is one look under one lock.
  static constexpr std::size_t kShards = 16;
  using Tokens = std::map<std::uint64_t, async::CancellationToken>;
  using Entries = std::map<std::string, Tokens, std::less<>>;
  struct Shard {
    mutable std::mutex mutex;
    Entries entries;
  };
  Shard& shard_of(std::string_view request_id) {
    return shards_[std::hash<std::string_view>{}(request_id) % kShards];
  }
  std::array<Shard, kShards> shards_;
};
ActiveRequestRegistry& active_request_registry();

// Progress sinks of direct requests by trimmed request id, registered by the
// module layer; the performRequest entry looks the request's sink up.
void register_progress_sink(const std::string& request_id, ProgressCallback sink);
void unregister_progress_sink(const std::string& request_id);

// ---- Domain services the backend client consults --------------------------

// Whether a host listens to domain events. Published once, by the domain
// layer's first event-callback registration; null until then.
using DomainListenerQuery = bool (*)();
// The first publication stays for the life of the process.
void publish_domain_listener_query(DomainListenerQuery query);
DomainListenerQuery domain_listener_query();

// Returns the domain directory to its initial state. Installed once, by the
// domain layer when its process-wide directory first starts; the client's
// reset calls it first, when installed (null until then).
using DomainResetHook = void (*)();
// The first installation stays for the life of the process.
void install_domain_reset_hook(DomainResetHook hook);
DomainResetHook installed_domain_reset_hook();

// ---- Runtime -------------------------------------------------------------

// The process-wide runtime of the API request paths: two "request-worker"
// threads driving I/O, timers and tasks, and a pool of at most 512 blocking
// threads of the same name.
class RequestRuntime {
 public:
  virtual ~RequestRuntime() = default;
  virtual boost::asio::any_io_executor executor() = 0;
  // A new strand: one request's coroutine runs on one.
  virtual boost::asio::any_io_executor new_strand() = 0;
  // Starts a job on a blocking thread; throws when no thread can run it.
  virtual void spawn_blocking(std::function<void()> job) = 0;
  // Whether the calling thread is one of the runtime's threads.
  virtual bool on_runtime_thread() const = 0;
};

// Creates the runtime on first use; a failed creation ("runtime_init_failed"
// with the creator's text) leaves none, and the next call tries again.
ApiResult<RequestRuntime*> request_runtime();

// Runs `job` on a blocking thread of the request runtime and resumes with its
// result; a job that throws makes the await throw. Cancelling the await ends
// it at once while the job runs on to its own end.
template <typename T>
boost::asio::awaitable<T> run_blocking(std::function<T()> job);
// The same on a thread of the caller's own: `start` hands the job to it, or
// throws when it cannot.
template <typename T>
boost::asio::awaitable<T> run_blocking_on(std::function<void(std::function<void()>)> start, std::function<T()> job);

// Runs the coroutine on a strand of the runtime and blocks the calling thread
// until it ends. The caller must not be a runtime thread (a fault).
template <typename T>
T block_on(RequestRuntime& runtime, boost::asio::awaitable<T> work) {
  if (runtime.on_runtime_thread()) throw std::logic_error("blocking on the request runtime from its own thread");
  return boost::asio::co_spawn(runtime.new_strand(), std::move(work), boost::asio::use_future).get();
}

// ---- The executor --------------------------------------------------------

// One attempt of one request (no retries): the direct egress route while one
// is held, the ordinary client otherwise. Any HTTP status is a success.
boost::asio::awaitable<ApiResult<FetchResult>> execute_http_request(
    FetchOptions options, std::vector<std::uint8_t> body, std::optional<async::CancellationToken> token,
    SharedProgress progress, std::optional<RequestDiagnosticsContext> diagnostics);

// The direct egress stage alone.
boost::asio::awaitable<ApiResult<FetchResult>> send_via_direct_egress(
    FetchOptions options, std::vector<std::uint8_t> body, std::optional<async::CancellationToken> token,
    SharedProgress progress, std::optional<RequestDiagnosticsContext> diagnostics);


// ---- Request DNS lookups -------------------------------------------------

// The engine's domain-level resolve of one host, run once per host (ASCII
// case aside) and network epoch however many requests ask at the same time.
class RequestDnsResolver {
 public:
  // The blocking lookup behind it: the engine's cached resolve unless a test
  // scripts another.
  using Lookup = std::function<std::vector<std::string>(const std::string& host)>;
  RequestDnsResolver();
  explicit RequestDnsResolver(Lookup lookup);
  // Never fails: a failed lookup gives the engine's fallback list, a lookup
  // that ends abnormally an empty one.
  boost::asio::awaitable<std::vector<std::string>> resolve(std::string host) const;

 private:
  Lookup lookup_;
};

// ---- The first layer -----------------------------------------------------

// The bundle's direct request: up to three address candidates, then one
// without an address; the next candidate runs after "request_failed" or
// "request_timeout" only.
boost::asio::awaitable<ApiResult<FetchResult>> request_with_dns_deadline(FetchOptions options,
                                                                         std::vector<std::uint8_t> body,
                                                                         std::optional<async::CancellationToken> token,
                                                                         SharedProgress progress);

// One backend attempt: the first candidate only, under the deadline of
// "timeoutMs" (always present), inside the attempt's diagnostics.
boost::asio::awaitable<ApiResult<FetchResult>> send_with_request_dns(RequestDiagnosticsContext diagnostics,
                                                                     FetchOptions options,
                                                                     std::vector<std::uint8_t> body,
                                                                     std::string endpoint_url,
                                                                     std::optional<async::CancellationToken> token);

// A reserved direct request of the bundle (the reservation is
// ApiClientHttpRequest of http_c_api.h): checks the options' request id
// against it and runs the request on the runtime while the caller waits.
struct ReservationView {
  std::optional<std::string> request_id;
  std::optional<async::CancellationToken> token;
};
FetchResult run_reserved_request(FetchOptions options, std::vector<std::uint8_t> body, ProgressCallback progress,
                                 const ReservationView& reservation);

// ---- Diagnostics upload --------------------------------------------------

// The request options of one upload call: a fresh "diagnostics-upload-" id,
// POST, no redirects, 10 s to connect.
FetchOptions build_upload_request(std::string url, std::vector<Header> headers, std::uint64_t timeout_ms);
// Runs one upload request on the calling thread, cancelled by `abort_check`
// (asked at once, then every 10 ms) through the registry.
ApiResult<FetchResult> run_upload_request(FetchOptions options, std::vector<std::uint8_t> body,
                                          std::function<bool()> abort_check);
struct UploadResponse {
  std::uint16_t status = 0;
  std::vector<std::uint8_t> body;
};
// Status and body; a response without a status is "missing_status".
Result<UploadResponse> read_upload_response(FetchResult response);

}  // namespace vx::api

#include "api/request/internal/run_blocking.h"
