#pragma once
// Diagnostic events: the typed record of one step of one network request and
// the writer that turns batches of events into lines of the current session
// log. This is the only place where these events become text.
//
// Any thread may call diagnostics_emit_events; it never waits for the log
// (the session-log registry and the log's queue are only tried), so a batch
// that meets a busy log is counted as dropped instead of delayed.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <nlohmann/json.hpp>

namespace vx::diagnostics {

// Phases and outcomes are carried as their numbers: a number without a word
// is written as the first word of its list.
enum class DiagnosticPhase : std::uint8_t {
  native_request = 0,
  request_attempt = 1,
  request_prepare = 2,
  domain_failover = 3,
  retry_wait = 4,
  dns_lookup = 5,
  candidate_select = 6,
  http_send = 7,
  response_headers = 8,
  response_body = 9,
  http_exchange = 10,
  tcp_connect = 11,
  tls_handshake = 12,
  first_body_chunk = 13,
};
enum class DiagnosticOutcome : std::uint8_t {
  begin = 0,
  success = 1,
  failed = 2,
  cancelled = 3,
  timeout = 4,
  soft_failed = 5,
};
std::string_view diagnostic_phase_word(DiagnosticPhase phase);     // above 13: "native_request"
std::string_view diagnostic_outcome_word(DiagnosticOutcome outcome);  // above 5: "begin"

enum class IpFamily : std::uint8_t { ipv4, ipv6, unknown };
enum class TransportPath : std::uint8_t { http_client, direct_egress };
enum class OsErrorDomain : std::uint8_t { posix, win32 };

// The word of the ordinary HTTP client path ("transportPath").
inline constexpr std::string_view kHttpClientPathWord = "http_client";
inline constexpr std::string_view kDirectEgressPathWord = "direct_egress";

// Optional facts of one event, written in this order when present.
struct DiagnosticEventFields {
  std::optional<std::string> domain;
  std::optional<boost::asio::ip::address> candidate_address;
  std::optional<std::uint32_t> resolved_address_count;
  std::optional<std::uint64_t> timeout_ms;
  std::optional<std::uint64_t> connect_timeout_ms;
  std::optional<std::uint64_t> retry_delay_ms;
  std::optional<bool> domain_changed;
  std::optional<std::string_view> failure_code;  // a constant code word
  std::optional<std::string_view> error_kind;    // a constant kind word
  std::optional<std::uint8_t> dns_response_code;
  std::optional<std::uint16_t> resolver_port;
  std::optional<std::uint32_t> interface_index;
  std::optional<std::uint64_t> direct_egress_generation;
  std::optional<std::uint64_t> duration_ms;
  std::optional<std::uint32_t> candidate_index;
  std::optional<std::uint32_t> candidate_count;
  std::optional<std::uint32_t> status_code;
  std::optional<std::uint64_t> received_bytes;
  std::optional<IpFamily> ip_family;
  std::optional<TransportPath> transport_path;
  std::optional<OsErrorDomain> error_domain;
  std::optional<std::int64_t> error_code;

  bool operator==(const DiagnosticEventFields&) const = default;
};

// One step of one request ("event" "request" of component "api").
struct RequestEvent {
  DiagnosticEventFields fields;
  DiagnosticOutcome outcome = DiagnosticOutcome::begin;
  std::string_view event = "request";
  DiagnosticPhase phase = DiagnosticPhase::native_request;
  std::string_view component = "api";
  std::string method;
  std::uint32_t attempt = 0;
  std::uint32_t sequence = 0;
  std::string operation_id;
  std::uint64_t elapsed_ms = 0;
  std::string_view source_layer = "native";
  std::optional<std::uint32_t> dropped_events;  // closing events only
  std::optional<std::uint64_t> timestamp_ms;
  std::optional<std::uint64_t> monotonic_ms;
};

// A typed request event, or a prepared JSON object written unchanged.
using DiagnosticEvent = std::variant<RequestEvent, nlohmann::ordered_json>;

// Writes each event of the batch, in order, as one INFO line of the active
// session log. Every event becomes one line or is counted as dropped.
// True when the batch was empty or every line was taken.
bool diagnostics_emit_events(std::vector<DiagnosticEvent> batch);

// Diagnostic observations lost since the process started (never reset).
std::uint64_t dropped_observations();
void add_dropped_observations(std::uint64_t count);

// The JSON object of a request event, members in the written order.
std::string request_event_json(const RequestEvent& event);

}  // namespace vx::diagnostics
