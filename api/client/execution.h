#pragma once
// Execution of admitted backend requests: the checks against the
// PreparedRequest, the execution slots of managed requests, the single
// attempt or the retry loop, and the internal requests native code issues
// itself.
//
// Threads: execute_request, run_with_retry and ApiSourceRequest::execute
// block their caller (a module worker or a native caller's thread, never a
// thread of the request runtime) for the whole request.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/client/admission.h"
#include "api/client/options.h"
#include "api/domain/domain.h"
#include "api/request/diagnostics.h"
#include "common/request_result.h"
#include "net/dns/dns.h"

namespace vx::api::client {

inline constexpr std::string_view kLimitsCause = "Retry count must be <= 100 and request/delay budgets <= 24 hours";
inline constexpr std::string_view kAppCallbackFailed = "App callback failed";
inline constexpr std::string_view kNoAvailableDomain = "no available domain";
inline constexpr std::string_view kApiRequestFailed = "api request failed";

// Runs one admitted request; every failure is a result.
RequestResult execute_request(JsonRpcRequestOptions options, PreparedRequest& request);

// The attempts of a request with a retry policy.
RequestResult run_with_retry(JsonRpcRequestOptions options, const PreparedRequest& context, const TraceHandle& trace);

// "invalid_argument" with the reader's text.
ClientError dns_options_error(std::string text);

// ---- Internal requests ------------------------------------------------------------

struct InternalRpcOptions {
  std::optional<std::string> request_id;  // a new UUID when absent
  ClientOverrides client_overrides;
  RequestClass request_class = RequestClass::kNormal;
};

struct PreparedInternalRpc {
  std::unique_ptr<PreparedRequest> request;
  JsonRpcRequestOptions options;
};

// A managed request issued by native code, admitted; or the failed result.
Result<std::unique_ptr<PreparedInternalRpc>, RequestResult> prepare_internal_rpc(std::string_view method, Json params,
                                                                                 InternalRpcOptions options);

// The discovery's api source request.
class ApiSourceRequest {
 public:
  explicit ApiSourceRequest(std::unique_ptr<PreparedInternalRpc> rpc) : rpc_(std::move(rpc)) {}
  // Only the first call runs the request (it is managed).
  RequestResult execute();
  void abort();

 private:
  std::unique_ptr<PreparedInternalRpc> rpc_;
};

// The words of a failed result: its error's cause when it has one (the
// message of a network error is the generic text), else its message, else
// "api request failed".
std::string failure_text(const RequestResult& result);

// The error text is the failed result's error message, else "api request failed".
Result<std::unique_ptr<ApiSourceRequest>, std::string> make_api_source_request(std::string_view method, Json params);

// The directory discovery's api source on top of make_api_source_request:
// each refresh prepares `method` with `params`, runs it on a thread of its own
// (the refresh runs on the request runtime, which must not block) and reads
// the result as a JSON array of domain texts. Installed with
// domain::set_api_source_request_factory.
domain::ApiSourceRequest api_source_refresh(std::string method, Json params);

}  // namespace vx::api::client
