#pragma once
// One JSON-RPC attempt on the wire: the call id, the body, the headers, the
// request-layer request, the POST itself and the decoding of the answer.
//
// Threads: send_rpc_attempt blocks its caller for the whole exchange and must
// not run on a "request-worker" thread; everything else is pure.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/async/async.h"
#include "api/client/options.h"
#include "api/request/diagnostics.h"
#include "api/request/request.h"
#include "common/request_result.h"

namespace vx::api::client {

inline constexpr std::string_view kUserAgent = "VantorixApp/3.6.6";
// The code of a request whose id is not its reservation's (here and in the
// retry loop).
inline constexpr std::string_view kReservationMismatchCode = "invalid_argument";
inline constexpr std::string_view kReservationMismatchCause = "Request reservation mismatch";
inline constexpr std::string_view kInvalidEndpointCause = "invalid JsonRPC endpoint";
// The method whose calls never follow redirects.
inline constexpr std::string_view kNoRedirectMethod = "V5PayOrder";

// What an attempt needs of its request's admission.
struct AttemptContext {
  std::optional<std::string> reserved_request_id;  // trimmed requestId of the reservation
  std::optional<async::CancellationToken> token;   // grant's token, else the registration's, else none
};

// "<seconds since the epoch>-<uuid4>", new for every attempt.
std::string jsonrpc_call_id();
// {"jsonrpc":"2.0","method":..,"params":baseParams merged with params,"id":call_id}
nlohmann::ordered_json build_jsonrpc_body(const std::optional<JsonObject>& base_params, const JsonObject& params,
                                          std::string_view method, std::string_view call_id);
// Appends "Accept", "Content-Type" and "User-Agent" unless a header of that
// name (ASCII case aside) is there; `encrypted` gives the encrypted body's
// media type (see api/client/README.md).
void add_default_headers(std::vector<Header>& headers, bool encrypted);
// The request-layer request of one attempt (method POST, timeout default,
// "V5PayOrder" never redirected); the body is set by the caller.
FetchOptions build_attempt_request(const JsonRpcRequestOptions& options, std::vector<Header> headers);

// One attempt; failures come back inside the result (kind network unless the
// answer was decoded into another kind).
RequestResult send_rpc_attempt(JsonRpcRequestOptions options, const AttemptContext& context,
                               const DiagnosticsScope& diagnostics, std::uint32_t attempt);

// The call's "result" value, or the error the answer amounts to. Rules in
// api/client/README.md.
using RpcOutcome = std::variant<nlohmann::ordered_json, RequestError>;
RpcOutcome decode_rpc_response(const FetchResult& response, Transport transport, std::string_view method,
                               std::string_view call_id, std::string_view url);
// The JSON-RPC 2.0 envelope of a parsed answer; `details` go with its errors.
RpcOutcome check_rpc_envelope(const nlohmann::ordered_json& body, std::string_view call_id,
                              const nlohmann::ordered_json& details);

// Runs of Unicode white space become one space, the ends are dropped, at most
// 200 characters (not bytes) are kept. Invalid UTF-8 is repaired first.
std::string text_snippet(std::string_view text);
// Starts with "[" or "{" (no white space skipped).
bool looks_like_json(std::string_view text);

}  // namespace vx::api::client
