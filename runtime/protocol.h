#pragma once
// The records of the desktop-service protocol as the client holds them:
// requests it writes, replies it reads, and the two error types of every
// exchange. The stand-in service in testing/ speaks with the same records.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/result.h"
#include "common/uuid.h"

namespace vx::runtime {

// One version, never negotiated: a reply with any other one is refused.
struct ProtocolVersion {
  std::uint16_t epoch = 0;
  std::uint16_t revision = 0;
  bool operator==(const ProtocolVersion&) const = default;
};
inline constexpr ProtocolVersion kProtocolVersion{1, 20};

inline constexpr std::uint32_t kMaxFramePayload = 16u * 1024u * 1024u;
inline constexpr std::uint32_t kSnapshotReplyLimit = 8192;

// ---------------------------------------------------------------------------
// Small value types.

using Uuid = vx::Uuid;
using vx::format_uuid;
using vx::parse_uuid;
using ServiceDigest = std::array<std::uint8_t, 32>;

std::string format_service_digest(const ServiceDigest& digest);
// Exactly 64 characters of 0-9 and a-f.
std::optional<ServiceDigest> parse_service_digest(std::string_view text);
bool is_lower_hex_token(std::string_view text);  // 64 characters of 0-9 a-f

struct OwnerUnix {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  bool operator==(const OwnerUnix&) const = default;
};
struct OwnerWindows {
  std::string sid;
  bool operator==(const OwnerWindows&) const = default;
};
// Alternative index is the platform word's position: 0 "unix", 1 "windows".
using OwnerIdentity = std::variant<OwnerUnix, OwnerWindows>;

struct RuntimeLease {
  std::uint64_t service_generation = 0;
  std::uint64_t runtime_id = 0;
  OwnerIdentity owner;
  std::string client_session;
  bool operator==(const RuntimeLease&) const = default;
};

struct ProxyPortPair {
  std::uint16_t http = 0;
  std::uint16_t socks5 = 0;
  std::optional<std::uint16_t> direct_http;  // "directHttp"
  bool operator==(const ProxyPortPair&) const = default;
};

// Written as "expected_identity" of requests, read as "identity" of a selection.
struct SelectionIdentity {
  std::string instance_id;
  std::string configuration_revision;
  bool operator==(const SelectionIdentity&) const = default;
};
using RuntimeIdentityWire = SelectionIdentity;

// ---------------------------------------------------------------------------
// Requests.

enum class StartMode : std::uint8_t { kPrimary, kIndependent };
std::string_view start_mode_word(StartMode mode);

struct DpiSubscribe {
  Uuid session_id{};
  std::optional<std::uint8_t> schema_version;
};
struct DpiRead {
  Uuid id{};
  std::uint64_t cursor = 0;
  std::uint64_t max_records = 0;
  std::uint64_t max_bytes = 0;
};
struct DpiAck {
  Uuid id{};
  std::uint64_t through = 0;
};
struct DpiClose {
  Uuid id{};
};
using DpiCommand = std::variant<DpiSubscribe, DpiRead, DpiAck, DpiClose>;

namespace request {
struct DpiEvents {
  RuntimeLease lease;
  DpiCommand command;
};
struct Hello {};
struct DiagnosticsSnapshot {};
struct ClaimPrimary {};
struct PrepareDirectEgress {};
struct Start {
  std::string yaml;
  StartMode mode = StartMode::kPrimary;
  bool system_proxy = false;
  std::vector<ProxyPortPair> desktop_proxy_candidates;
  std::optional<std::string> start_token;  // "startToken"
};
struct ClaimStart {
  std::string start_token;
};
struct CancelStart {
  std::string start_token;
};
struct Stop {
  RuntimeLease lease;
};
struct Status {
  RuntimeLease lease;
};
struct ValidateConfig {
  std::string yaml;
};
struct AddSessionBypassTargets {
  RuntimeLease lease;
  std::vector<std::string> inputs;
};
struct ClearSessionBypassTargets {
  RuntimeLease lease;
};
struct SessionBypassSnapshot {
  RuntimeLease lease;
};
struct BrowserProxy {
  RuntimeLease lease;
};
struct ProxyWebViewProxy {
  RuntimeLease lease;
  std::string outbound;
  RuntimeIdentityWire expected_identity;
};
struct Reload {
  RuntimeLease lease;
  std::string yaml;
  bool system_proxy = false;
  std::vector<ProxyPortPair> desktop_proxy_candidates;
  std::optional<RuntimeIdentityWire> expected_identity;
};
struct DrainUserTraffic {
  RuntimeLease lease;
};
struct TrafficSnapshot {
  RuntimeLease lease;
};
struct LastError {
  RuntimeLease lease;
};
struct ConnectivityStatus {
  RuntimeLease lease;
};
}  // namespace request

// Alternative index is the command's declaration position.
using Request = std::variant<request::DpiEvents, request::Hello, request::DiagnosticsSnapshot,
                             request::ClaimPrimary, request::PrepareDirectEgress, request::Start,
                             request::ClaimStart, request::CancelStart, request::Stop, request::Status,
                             request::ValidateConfig, request::AddSessionBypassTargets,
                             request::ClearSessionBypassTargets, request::SessionBypassSnapshot,
                             request::BrowserProxy, request::ProxyWebViewProxy, request::Reload,
                             request::DrainUserTraffic, request::TrafficSnapshot, request::LastError,
                             request::ConnectivityStatus>;

std::string_view request_operation_word(const Request& request);
// Index of the operation word, or nullopt.
std::optional<std::size_t> match_operation_word(std::string_view word);

// ---------------------------------------------------------------------------
// Word sets. Every set is closed; words compare exactly.

struct WordSet {
  const std::string_view* words;
  std::size_t count;
  std::optional<std::size_t> match(std::string_view word) const;
  std::string_view word(std::size_t index) const { return words[index]; }
};

enum class Capability : std::uint8_t {};  // index into capability_words()
const WordSet& capability_words();
enum class IpcErrorCode : std::uint8_t {
  kProtocolMismatch,
  kUnauthorizedOwner,
  kInvalidRequest,
  kAlreadyRunning,
  kNotRunning,
  kStaleLease,
  kInvalidConfig,
  kStartFailed,
  kStopFailed,
  kReloadFailed,
  kReloadTimeout,
  kRollbackFailed,
  kStaleConfiguration,
  kInternal,
};
const WordSet& ipc_error_code_words();
std::string_view ipc_error_code_display_name(IpcErrorCode code);  // "NotRunning"

enum class StartClaimState : std::uint8_t { kPending, kRunning, kCleanupFailed, kCancelled, kUnknown };
const WordSet& start_claim_state_words();
std::string_view start_claim_state_display_name(StartClaimState state);
enum class CancelStartOutcome : std::uint8_t { kRequested, kCancelled };
const WordSet& cancel_start_outcome_words();
std::string_view cancel_start_outcome_display_name(CancelStartOutcome outcome);
enum class RecoveryPhase : std::uint8_t {
  kWaitingNetwork,
  kRecovering,
  kVerifying,
  kHealthy,
  kPolicyLimited,
  kFailed,
  kStopping,
  kStopped,
};
const WordSet& recovery_phase_words();
enum class DpiErrorCode : std::uint8_t {};  // index into dpi_error_code_words()
const WordSet& dpi_error_code_words();
enum class DpiEventUnit : std::uint8_t { kConnection, kDatagram };
const WordSet& dpi_event_unit_words();
enum class MitmOutcome : std::uint8_t { kDecrypted, kBypassed, kFailed };
const WordSet& mitm_outcome_words();
const WordSet& response_result_words();
const WordSet& dpi_event_reply_words();

// ---------------------------------------------------------------------------
// Reply records.

struct HelloResponse {
  std::string service_version;
  std::uint64_t service_generation = 0;
  ServiceDigest service_digest{};
  std::vector<Capability> capabilities;
  bool offers(std::string_view capability_word) const;
};

struct DiagnosticsSnapshotResponse {
  std::uint64_t service_generation = 0;
  std::uint32_t process_id = 0;
  bool state_busy = false;
  bool operation_in_progress = false;
  bool counts_truncated = false;
  std::optional<std::uint32_t> runtime_count;
  std::optional<std::uint32_t> primary_count;
  std::optional<std::uint32_t> independent_count;
};

struct PrimaryResponse {
  std::optional<RuntimeLease> lease;
};
struct StartedResponse {
  RuntimeLease lease;
};
struct StartClaimResponse {
  StartClaimState state = StartClaimState::kPending;
  std::optional<RuntimeLease> lease;
};
struct CancelStartResponse {
  CancelStartOutcome outcome = CancelStartOutcome::kRequested;
};

struct DirectEgressStatus {
  std::uint64_t generation = 0;
  std::uint32_t interface_index = 0;
  std::uint16_t resolver_port = 0;
  bool operator==(const DirectEgressStatus&) const = default;
};
struct DesktopProxyStatus {
  ProxyPortPair ports;
  std::uint8_t fallback_index = 0;
  bool system_proxy_active = false;
};
struct GroupSelection {
  std::vector<std::string> members;
  std::optional<std::string> selected;
};
struct SelectionSnapshot {
  SelectionIdentity identity;
  std::map<std::string, GroupSelection> groups;  // byte order of names
};
struct RecoveryStatus {
  RecoveryPhase phase = RecoveryPhase::kWaitingNetwork;
  std::string generation;
  std::string reason;
  std::uint8_t attempt = 0;
  std::optional<std::string> error;
};
struct StatusResponse {
  bool running = false;
  std::optional<DesktopProxyStatus> desktop_proxy;
  std::optional<SelectionSnapshot> selection;
  std::optional<DirectEgressStatus> direct_egress;
  std::optional<RecoveryStatus> recovery;
};

struct SessionBypassAppliedResponse {
  bool applied = false;
};
struct SessionBypassClearedResponse {
  bool cleared = false;
};
struct SessionBypassSnapshotResponse {
  std::uint64_t version = 0;
  std::vector<std::string> domains;
  std::vector<std::string> ips;
};
struct BrowserProxyResponse {
  std::string json;
};
struct ProxyWebViewProxyResponse {
  std::string json;
};
struct UserTrafficResponse {
  std::string json;
};
struct TrafficResponse {
  std::uint64_t up = 0;
  std::uint64_t down = 0;
  std::uint64_t upload_total = 0;
  std::uint64_t download_total = 0;
};
struct LastErrorResponse {
  std::optional<std::string> text;
};
struct ConnectivityResponse {
  bool present = false;
  std::string state;
  std::string url;
  std::optional<std::uint16_t> status_code;
  std::optional<std::uint32_t> latency_ms;
  std::optional<std::uint64_t> last_checked_at;
  std::optional<std::string> last_error;
  std::uint32_t consecutive_failures = 0;
};
struct ErrorResponse {
  IpcErrorCode code = IpcErrorCode::kInternal;
  std::string message;
};

// DPI stream.
struct HttpMetadata {
  std::optional<std::string> method;
  std::optional<std::string> url;
  std::optional<std::string> host;
};
struct TlsMetadata {
  std::optional<std::string> sni;
  std::optional<std::string> alpn;
  bool encrypted_ch = false;
  std::optional<std::string> ja3;
  std::optional<std::string> ja4;
};
struct DhtMetadata {
  std::optional<std::string> txn_id;
  std::optional<std::string> msg_type;
  std::optional<std::string> query_type;
  std::optional<std::string> node_id;
  std::optional<std::string> info_hash;
};
struct DpiMetadata {
  std::optional<HttpMetadata> http;
  std::optional<TlsMetadata> tls;
  std::optional<DhtMetadata> bt_dht;
  std::vector<std::string> protocols;
  std::optional<std::string> host;
  std::optional<std::string> host_protocol;
  std::optional<std::string> bt_info_hash;
  std::optional<std::string> rejected_protocol;
  std::optional<std::string> stop_reason;
};
struct MitmMetadata;
struct MitmMetadata {
  std::string profile;
  std::string ca_sha256_fingerprint;
  MitmOutcome outcome = MitmOutcome::kDecrypted;
  std::optional<std::string> failure_stage;
  std::optional<std::string> negotiated_alpn;
  std::optional<DpiMetadata> decrypted;
  std::optional<std::uint64_t> app_forwarded_download_bytes;
  std::optional<std::uint64_t> app_rejected_download_bytes;
};
struct DpiEvent {
  DpiEventUnit event_unit = DpiEventUnit::kConnection;
  std::uint8_t schema_version = 0;
  Uuid runtime_instance_id{};
  Uuid stream_id{};
  std::uint64_t sequence = 0;
  Uuid connection_id{};
  std::int64_t started_at_ms = 0;
  std::int64_t closed_at_ms = 0;
  std::string inbound_type;
  std::string inbound_name;
  std::string network;
  std::string source;
  std::string original_destination;
  std::string destination;
  std::optional<std::string> resolved_ip;
  DpiMetadata dpi;
  std::uint64_t upload_bytes = 0;
  std::uint64_t download_bytes = 0;
  std::optional<std::uint64_t> forwarded_download_bytes;
  std::optional<std::uint64_t> rejected_download_bytes;
  std::string close_cause;
  std::optional<MitmMetadata> mitm;
};
struct DpiSubscription {
  Uuid id{};
  Uuid stream_id{};
  Uuid session_id{};
  std::uint64_t next_sequence = 0;
};
struct DpiEventBatch {
  Uuid stream_id{};
  std::vector<DpiEvent> events;
  std::uint64_t next_sequence = 0;
  std::uint64_t oldest_sequence = 0;
  bool gap = false;
  std::uint64_t dropped_total = 0;
  std::uint64_t buffered_records = 0;
  std::uint64_t buffered_bytes = 0;
  std::optional<std::uint64_t> end_sequence;
};
struct DpiAcked {};
struct DpiClosed {};
// Alternative index is the kind's position: subscribed, batch, acked, closed, error.
using DpiEventReply = std::variant<DpiSubscription, DpiEventBatch, DpiAcked, DpiClosed, DpiErrorCode>;

namespace response {
struct StartCancelled {};
struct Stopped {};
struct Validated {};
struct Reloaded {};
}  // namespace response

// Alternative index is the result's index 0 to 22.
using Response =
    std::variant<DpiEventReply, HelloResponse, DiagnosticsSnapshotResponse, PrimaryResponse, DirectEgressStatus,
                 StartedResponse, StartClaimResponse, response::StartCancelled, CancelStartResponse,
                 response::Stopped, StatusResponse, response::Validated, SessionBypassAppliedResponse,
                 SessionBypassClearedResponse, SessionBypassSnapshotResponse, BrowserProxyResponse,
                 ProxyWebViewProxyResponse, response::Reloaded, UserTrafficResponse, TrafficResponse,
                 LastErrorResponse, ConnectivityResponse, ErrorResponse>;

enum ResponseIndex : std::size_t {
  kResultDpiEvents = 0,
  kResultHello = 1,
  kResultDiagnosticsSnapshot = 2,
  kResultPrimary = 3,
  kResultDirectEgressPrepared = 4,
  kResultStarted = 5,
  kResultStartClaim = 6,
  kResultStartCancelled = 7,
  kResultStartCancellationRecorded = 8,
  kResultStopped = 9,
  kResultStatus = 10,
  kResultValidated = 11,
  kResultSessionBypassApplied = 12,
  kResultSessionBypassCleared = 13,
  kResultSessionBypassSnapshot = 14,
  kResultBrowserProxy = 15,
  kResultProxyWebViewProxy = 16,
  kResultReloaded = 17,
  kResultUserTraffic = 18,
  kResultTraffic = 19,
  kResultLastError = 20,
  kResultConnectivity = 21,
  kResultError = 22,
};

struct ResponseEnvelope {
  std::uint64_t request_id = 0;
  ProtocolVersion protocol;
  Response response;
};

// ---------------------------------------------------------------------------
// Errors.

struct IoError {
  enum class Kind : std::uint8_t { kOs, kTimedOut, kWriteZero, kUnexpectedEof, kOther };
  Kind kind = Kind::kOther;
  int os_code = 0;  // errno, for kOs
  std::string message;

  static IoError os(int code);
  static IoError of(Kind kind, std::string message);
  // The message, or for an OS error the system's text and " (os error N)".
  std::string text() const;
  bool operator==(const IoError&) const = default;
};

struct IpcError {
  enum class Kind : std::uint8_t {
    kFrameTooLarge,
    kEmptyFrame,
    kInvalidSession,
    kInvalidStartToken,
    kInvalidRuntimeId,
    kInvalidDigest,
    kRandom,
    kIo,
    kJson,
    kUnknownField,
  };
  Kind kind = Kind::kIo;
  IoError io;          // kRandom, kIo
  std::string detail;  // kJson: the reader's description; kUnknownField: the path

  static IpcError of(Kind kind) { return IpcError{kind, {}, {}}; }
  static IpcError from_io(IoError error) { return IpcError{Kind::kIo, std::move(error), {}}; }
  static IpcError json(std::string description) { return IpcError{Kind::kJson, {}, std::move(description)}; }
  std::string message() const;
};

// What a frame, an envelope or a reply that memory cannot hold fails with:
// the transport's "IPC transport failed: out of memory", the writer's and
// the reader's "IPC payload is invalid: out of memory". The call fails as a
// value, so its caller's own handling of a failed exchange runs.
inline constexpr std::string_view kOutOfMemoryText = "out of memory";

struct ServiceError {
  enum class Kind : std::uint8_t {
    kIpc,
    kProtocolMismatch,
    kDigestMismatch,
    kResponseMismatch,
    kUnexpectedResponse,
    kStartCancelledByService,
    kServiceUnavailable,
    kServiceReported,
    kRollbackFailure,
  };
  Kind kind = Kind::kIpc;
  IpcError ipc;                                    // kIpc
  IpcErrorCode code = IpcErrorCode::kInternal;     // kServiceReported
  std::string text;  // kServiceReported: the service's message; kServiceUnavailable, kRollbackFailure

  static ServiceError of(Kind kind) { return ServiceError{kind, {}, {}, {}}; }
  static ServiceError from_ipc(IpcError error) { return ServiceError{Kind::kIpc, std::move(error), {}, {}}; }
  static ServiceError reported(IpcErrorCode code, std::string message) {
    return ServiceError{Kind::kServiceReported, {}, code, std::move(message)};
  }
  std::string message() const;
  std::string_view code_name() const;  // stable snake_case
  vx::Error to_error() const { return vx::make_error(std::string(code_name()), message()); }
};

// A value or a ServiceError (or IpcError), which carry more than text.
template <typename T, typename E>
using Expected = vx::Result<T, E>;

struct Done {};
template <typename T>
using ServiceResult = Expected<T, ServiceError>;
template <typename T>
using IpcResult = Expected<T, IpcError>;

}  // namespace vx::runtime
