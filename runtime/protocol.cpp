#include "runtime/protocol.h"

#include <algorithm>
#include <cstring>

#include "common/crypto.h"

namespace vx::runtime {
namespace {

template <std::size_t N>
constexpr WordSet make_set(const std::array<std::string_view, N>& words) {
  return WordSet{words.data(), N};
}

constexpr std::array<std::string_view, 21> kOperationWords = {
    "dpi_events",          "hello",
    "diagnostics_snapshot", "claim_primary",
    "prepare_direct_egress", "start",
    "claim_start",         "cancel_start",
    "stop",                "status",
    "validate_config",     "add_session_bypass_targets",
    "clear_session_bypass_targets", "session_bypass_snapshot",
    "browser_proxy",       "proxy_web_view_proxy",
    "reload",              "drain_user_traffic",
    "traffic_snapshot",    "last_error",
    "connectivity_status"};

constexpr std::array<std::string_view, 24> kCapabilityWords = {
    "browser_proxy",       "proxy_web_view_proxy",   "dpi_events",
    "multi_runtime",       "owner_identity",         "runtime_lease",
    "validate_config",     "primary_claim",          "session_bypass",
    "reload",              "traffic",                "last_error",
    "connectivity",        "system_proxy_lifecycle", "desktop_proxy_ports",
    "direct_egress",       "direct_egress_preparation", "tun_recovery",
    "diagnostics_snapshot", "mitm",                  "dpi_events_v2",
    "conditional_reload",  "start_cancellation",     "independent_start_recovery"};

constexpr std::array<std::string_view, 14> kErrorCodeWords = {
    "protocol_mismatch", "unauthorized_owner", "invalid_request", "already_running", "not_running",
    "stale_lease",       "invalid_config",     "start_failed",    "stop_failed",     "reload_failed",
    "reload_timeout",    "rollback_failed",    "stale_configuration", "internal"};
constexpr std::array<std::string_view, 14> kErrorCodeNames = {
    "ProtocolMismatch", "UnauthorizedOwner", "InvalidRequest", "AlreadyRunning", "NotRunning",
    "StaleLease",       "InvalidConfig",     "StartFailed",    "StopFailed",     "ReloadFailed",
    "ReloadTimeout",    "RollbackFailed",    "StaleConfiguration", "Internal"};

constexpr std::array<std::string_view, 5> kStartClaimWords = {"pending", "running", "cleanup_failed", "cancelled",
                                                              "unknown"};
constexpr std::array<std::string_view, 5> kStartClaimNames = {"Pending", "Running", "CleanupFailed", "Cancelled",
                                                              "Unknown"};
constexpr std::array<std::string_view, 2> kCancelWords = {"requested", "cancelled"};
constexpr std::array<std::string_view, 2> kCancelNames = {"Requested", "Cancelled"};
constexpr std::array<std::string_view, 8> kRecoveryWords = {"waiting_network", "recovering",     "verifying",
                                                            "healthy",         "policy_limited", "failed",
                                                            "stopping",        "stopped"};
constexpr std::array<std::string_view, 10> kDpiErrorWords = {
    "capacity",      "stopping",      "already_subscribed", "stale_subscription", "invalid_session",
    "invalid_limit", "invalid_cursor", "invalid_ack",       "batch_too_small",    "unsupported_schema_version"};
constexpr std::array<std::string_view, 2> kEventUnitWords = {"connection", "datagram"};
constexpr std::array<std::string_view, 3> kMitmWords = {"decrypted", "bypassed", "failed"};
constexpr std::array<std::string_view, 23> kResultWords = {
    "dpi_events",     "hello",   "diagnostics_snapshot", "primary", "direct_egress_prepared", "started",
    "start_claim",    "start_cancelled", "start_cancellation_recorded", "stopped", "status", "validated",
    "session_bypass_applied", "session_bypass_cleared", "session_bypass_snapshot", "browser_proxy",
    "proxy_web_view_proxy", "reloaded", "user_traffic", "traffic", "last_error", "connectivity", "error"};
constexpr std::array<std::string_view, 5> kDpiReplyWords = {"subscribed", "batch", "acked", "closed", "error"};

constexpr WordSet kCapabilitySet = make_set(kCapabilityWords);
constexpr WordSet kErrorCodeSet = make_set(kErrorCodeWords);
constexpr WordSet kStartClaimSet = make_set(kStartClaimWords);
constexpr WordSet kCancelSet = make_set(kCancelWords);
constexpr WordSet kRecoverySet = make_set(kRecoveryWords);
constexpr WordSet kDpiErrorSet = make_set(kDpiErrorWords);
constexpr WordSet kEventUnitSet = make_set(kEventUnitWords);
constexpr WordSet kMitmSet = make_set(kMitmWords);
constexpr WordSet kResultSet = make_set(kResultWords);
constexpr WordSet kDpiReplySet = make_set(kDpiReplyWords);

}  // namespace

std::optional<std::size_t> WordSet::match(std::string_view word) const {
  for (std::size_t i = 0; i < count; ++i) {
    if (words[i] == word) return i;
  }
  return std::nullopt;
}

const WordSet& capability_words() { return kCapabilitySet; }
const WordSet& ipc_error_code_words() { return kErrorCodeSet; }
const WordSet& start_claim_state_words() { return kStartClaimSet; }
const WordSet& cancel_start_outcome_words() { return kCancelSet; }
const WordSet& recovery_phase_words() { return kRecoverySet; }
const WordSet& dpi_error_code_words() { return kDpiErrorSet; }
const WordSet& dpi_event_unit_words() { return kEventUnitSet; }
const WordSet& mitm_outcome_words() { return kMitmSet; }
const WordSet& response_result_words() { return kResultSet; }
const WordSet& dpi_event_reply_words() { return kDpiReplySet; }

std::string_view ipc_error_code_display_name(IpcErrorCode code) {
  return kErrorCodeNames[static_cast<std::size_t>(code)];
}
std::string_view start_claim_state_display_name(StartClaimState state) {
  return kStartClaimNames[static_cast<std::size_t>(state)];
}
std::string_view cancel_start_outcome_display_name(CancelStartOutcome outcome) {
  return kCancelNames[static_cast<std::size_t>(outcome)];
}
std::string_view start_mode_word(StartMode mode) { return mode == StartMode::kPrimary ? "primary" : "independent"; }

std::string_view request_operation_word(const Request& request) { return kOperationWords[request.index()]; }

std::optional<std::size_t> match_operation_word(std::string_view word) {
  return make_set(kOperationWords).match(word);
}

bool HelloResponse::offers(std::string_view capability_word) const {
  auto index = kCapabilitySet.match(capability_word);
  if (!index) return false;
  for (Capability capability : capabilities) {
    if (static_cast<std::size_t>(capability) == *index) return true;
  }
  return false;
}

std::string format_service_digest(const ServiceDigest& digest) {
  return hex_encode({reinterpret_cast<const char*>(digest.data()), digest.size()});
}

bool is_lower_hex_token(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::optional<ServiceDigest> parse_service_digest(std::string_view text) {
  if (!is_lower_hex_token(text)) return std::nullopt;
  auto bytes = hex_decode(text);
  if (!bytes.ok()) return std::nullopt;
  ServiceDigest digest{};
  std::copy(bytes.value().begin(), bytes.value().end(), digest.begin());
  return digest;
}

IoError IoError::os(int code) { return IoError{Kind::kOs, code, {}}; }
IoError IoError::of(Kind kind, std::string message) { return IoError{kind, 0, std::move(message)}; }

std::string IoError::text() const {
  if (kind != Kind::kOs) return message;
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not live in buffer.
  const char* system_text = strerror_r(os_code, buffer, sizeof buffer);
  return std::string(system_text) + " (os error " + std::to_string(os_code) + ")";
}

std::string IpcError::message() const {
  switch (kind) {
    case Kind::kFrameTooLarge:
      return "IPC frame is larger than 16777216 bytes";
    case Kind::kEmptyFrame:
      return "IPC frame is empty";
    case Kind::kInvalidSession:
      return "IPC session token must be 64 lowercase hexadecimal characters";
    case Kind::kInvalidStartToken:
      return "IPC start token must be 64 lowercase hexadecimal characters";
    case Kind::kInvalidRuntimeId:
      return "IPC runtime ID must be non-zero";
    case Kind::kInvalidDigest:
      return "IPC service digest must be 64 lowercase hexadecimal characters";
    case Kind::kRandom:
      return "failed to obtain secure random bytes: " + io.text();
    case Kind::kIo:
      return "IPC transport failed: " + io.text();
    case Kind::kJson:
      return "IPC payload is invalid: " + detail;
    case Kind::kUnknownField:
      return "IPC payload contains an unknown field at " + detail;
  }
  return {};
}

std::string ServiceError::message() const {
  switch (kind) {
    case Kind::kIpc:
      return ipc.message();
    case Kind::kProtocolMismatch:
      return "desktop service speaks another protocol version";
    case Kind::kDigestMismatch:
      return "desktop service is not the expected executable";
    case Kind::kResponseMismatch:
      return "desktop service answered another request";
    case Kind::kUnexpectedResponse:
      return "desktop service sent a reply the request does not accept";
    case Kind::kStartCancelledByService:
      return "desktop service cancelled the start";
    case Kind::kServiceUnavailable:
      return "desktop service unavailable: " + text;
    case Kind::kServiceReported:
      return "desktop service reported " + std::string(ipc_error_code_display_name(code)) + ": " + text;
    case Kind::kRollbackFailure:
      return "runtime rollback failed: " + text;
  }
  return {};
}

std::string_view ServiceError::code_name() const {
  switch (kind) {
    case Kind::kIpc:
      return "ipc";
    case Kind::kProtocolMismatch:
      return "protocol_mismatch";
    case Kind::kDigestMismatch:
      return "digest_mismatch";
    case Kind::kResponseMismatch:
      return "response_mismatch";
    case Kind::kUnexpectedResponse:
      return "unexpected_response";
    case Kind::kStartCancelledByService:
      return "start_cancelled_by_service";
    case Kind::kServiceUnavailable:
      return "service_unavailable";
    case Kind::kServiceReported:
      return "service_reported";
    case Kind::kRollbackFailure:
      return "rollback_failure";
  }
  return "ipc";
}

}  // namespace vx::runtime
