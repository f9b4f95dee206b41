#pragma once
// The JSON-RPC request document and its option records, read with common/'s
// one record reader: from the bundle's text (messages end with " at line L
// column C") or from a value native code composed (no position).
//
// Threads: pure functions, any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/request/request.h"
#include "common/json_record.h"
#include "common/result.h"
#include "net/dns/dns.h"

namespace vx::api::client {

// ---- Enumerations ("name" or {"name": null}) --------------------------------
enum class RetryStrategy : std::uint8_t { kNone, kFixed, kExponential };   // "none", "fixed", "exponential"
enum class RequestClass : std::uint8_t { kNormal, kInteractive };          // "normal", "interactive"
enum class Transport : std::uint8_t { kEncrypted, kPlain };                // "encrypted", "plain"

std::string_view request_class_name(RequestClass value);
std::string_view transport_name(Transport value);
std::string_view retry_strategy_name(RetryStrategy value);

// ---- Records -------------------------------------------------------------------
// How one request is retried. The limits (count <= 100, delays <= 24 h) are
// not checked while reading: the retry loop and admission check them.
struct RetryPolicy {
  std::uint32_t count = 0;               // "count": retries after the first attempt
  RetryStrategy strategy = RetryStrategy::kNone;  // "strategy"
  std::uint64_t delay_ms = 0;            // "delayMs": base wait
  std::uint64_t max_delay_ms = 0;        // "maxDelayMs": cap of the exponential wait
  bool adaptive_timeout = false;         // "adaptiveTimeout": 1, 7/10, then 1/2 of the time-out
  bool managed_domains = false;          // "managedDomains": endpoint from the domain directory
  bool prepare_callback = false;         // "prepareCallback": host prepare step
  bool persist_callback = false;         // "persistCallback": host persist step
  bool operator==(const RetryPolicy&) const = default;
};

// Per-request replacements of client policy values (managed requests only).
struct ClientOverrides {
  std::optional<std::uint64_t> timeout_ms;          // "timeoutMs"
  std::optional<std::uint64_t> connect_timeout_ms;  // "connectTimeoutMs"
  std::optional<Transport> transport;               // "transport"
  std::optional<std::uint32_t> retry_count;         // "retryCount"
  bool operator==(const ClientOverrides&) const = default;
};

// Members keep document order; a repeated name takes the later value in the
// earlier place.
using JsonObject = nlohmann::ordered_json;

// One JSON-RPC call as the bundle or native code describes it.
struct JsonRpcRequestOptions {
  std::optional<std::string> request_id;                     // "requestId"
  std::optional<std::string> diagnostic_operation_id;        // "diagnosticOperationId"
  std::string url;                                           // "url" (required)
  std::optional<std::uint64_t> timeout_ms;                   // "timeoutMs"
  std::optional<std::uint64_t> connect_timeout_ms;           // "connectTimeoutMs"
  std::optional<std::vector<Header>> headers;                // "headers", in order
  std::optional<bool> follow_redirects;                      // "followRedirects"
  std::optional<bool> allow_insecure;                        // "allowInsecure"
  std::optional<std::vector<std::string>> pinned_public_keys;  // "pinnedPublicKeys"
  std::optional<std::string> ca_cert_pem;                    // "caCertPem"
  std::optional<std::string> ip_override;                    // "ipOverride"
  std::optional<std::vector<std::string>> connect_to;        // "connectTo"
  std::optional<std::string> http_version;                   // "httpVersion"
  std::optional<std::string> accept_encoding;                // "acceptEncoding"
  std::optional<std::uint32_t> max_redirects;                // "maxRedirects"
  std::string method;                                        // "method" (required)
  std::optional<RetryPolicy> retry;                          // "retry"
  JsonObject params = JsonObject::object();                  // "params": always an object
  std::optional<JsonObject> base_params;                     // "baseParams": an object when set
  bool use_common_params = false;                            // "useCommonParams"
  bool use_client_config = false;                            // "useClientConfig"
  RequestClass request_class = RequestClass::kNormal;        // "requestClass"
  ClientOverrides client_overrides;                          // "clientOverrides"
  Transport transport = Transport::kEncrypted;               // "transport"
  dns::DnsOptions dns;  // "skipDnsResolve", "dnsCandidates", "networkVersion": top-level, read last
};

// ---- Readers ---------------------------------------------------------------------
// The error's code is "invalid_argument"; its message is the reader's text
// ("missing field `url` at line 1 column 2"). 127 levels of nesting at most.
Result<JsonRpcRequestOptions> parse_jsonrpc_request_options(std::string_view text);

// The same document from a value held in memory (native callers): same
// members, defaults and messages, no position.
Result<JsonRpcRequestOptions> read_request_options_value(const nlohmann::ordered_json& value);

// A host prepare step's answer read as DNS options: an object (other members
// ignored) or [skipDnsResolve, dnsCandidates, networkVersion?]. Code
// "invalid_argument", the reader's text (no position).
Result<dns::DnsOptions> read_dns_options_answer(const nlohmann::ordered_json& value);

// Specs of the records, for other readers (policy, commands) that hold them.
const json::RecordSpec<RetryPolicy>& json_record_spec(json::JsonTag<RetryPolicy>);
const json::RecordSpec<ClientOverrides>& json_record_spec(json::JsonTag<ClientOverrides>);
const json::EnumSpec<RetryStrategy>& json_enum_spec(json::JsonTag<RetryStrategy>);
const json::EnumSpec<RequestClass>& json_enum_spec(json::JsonTag<RequestClass>);
const json::EnumSpec<Transport>& json_enum_spec(json::JsonTag<Transport>);

// The reader options every document of the client is read with (null named
// "null", 127 levels, repeated members of records refused).
json::JsonReaderOptions client_reader_options();

// ---- Retry arithmetic of a policy -------------------------------------------
// Wait after failed attempt number `failed_attempt` (0 for the first):
// none 0; fixed delayMs; exponential min(maxDelayMs, delayMs * 2^n), saturating.
std::uint64_t retry_delay_ms(const RetryPolicy& policy, std::uint32_t failed_attempt);
// The request time-out the policy divides: timeoutMs (0 counts as 1), else 10,000.
std::uint64_t request_timeout_ms(std::optional<std::uint64_t> timeout_ms);
// Time-out of attempt `attempt` (from 1): full; with adaptiveTimeout 7/10 for
// the second and 1/2 after, rounded down, never below 1 ms.
std::uint64_t attempt_timeout_ms(const RetryPolicy& policy, std::uint64_t request_timeout, std::uint32_t attempt);

}  // namespace vx::api::client
