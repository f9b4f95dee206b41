#pragma once
// The bridge's one desktop-service session per process and the service check
// behind it. Lock order: session gate, context lock, then the start slot or
// the refresh-lease lock. No pipe exchange runs under the context lock.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "runtime/bridge_error.h"
#include "runtime/service_client.h"
#include "runtime/service_install.h"

namespace vx::bridge {

enum class PendingPrimaryAction { kNone, kAdopt, kDiscard };

struct SessionContext {
  runtime::ServiceClient client;
  std::optional<runtime::RuntimeLease> primary;
  std::uint64_t generation = 0;
  bool start_cancellation = false;
  PendingPrimaryAction pending = PendingPrimaryAction::kNone;
  std::unordered_map<std::uint64_t, runtime::RuntimeLease> runtimes;
};

struct SessionState {
  std::mutex gate;
  std::mutex lock;  // the context lock
  std::optional<SessionContext> context;
  std::mutex refresh_mutex;
  std::optional<runtime::RuntimeLease> refresh_lease;
};
SessionState& session_state();

inline constexpr std::string_view kNoContextText = "desktop service cannot be reached";
inline constexpr std::string_view kNoPrimaryPublishedText =
    "no primary is published yet; retry primary claim or restart the service";
inline constexpr std::string_view kServiceTraceTarget = "rizav_service_client";

bool endpoint_overridden();
std::string session_endpoint();
// The pinned service digest as the client's expected digest.
std::optional<runtime::ServiceDigest> pinned_service_digest();

void log_session_event(std::string_view event, const std::string& client_session, std::uint64_t generation,
                       const runtime::RuntimeLease* lease, const runtime::ServiceError* failure);

runtime::ServiceResult<SessionContext> open_session_context();
// A context; nullopt: the endpoint is absent (only without installation).
BridgeResult<std::optional<SessionContext>> connect_session(bool installation_allowed);
// Called with the context lock held.
void discard_context_locked();
void clear_refresh_lease();
void set_refresh_lease(const runtime::RuntimeLease& lease);
void publish_route_from(const std::optional<runtime::DirectEgressStatus>& status);

// Runs `step` under the context lock once the session is up to date. Returns
// true when the step ran, false for the no-primary result (no context).
using SessionStep = std::function<BridgeStatus(SessionContext&)>;
BridgeResult<bool> maintain_session(bool installation_allowed, const SessionStep& step);

// ---- Service check ----
struct ServiceQuery {
  bool ran = false;
  int exit_code = -1;
  std::string output;
};
ServiceQuery run_service_control(std::string_view verb, std::string_view service_name);
// Reads the STATE field of the control tool's output: RUNNING only when that
// field says so, not when the word appears somewhere else.
bool service_is_running(std::string_view service_name);
BridgeStatus wait_service_ready(const std::string& endpoint, std::chrono::steady_clock::time_point deadline);
BridgeStatus ensure_service_ready();

// A start token: 32 bytes of the secure random source as 64 lowercase
// hexadecimal characters. A failed source is the pipe client's random error,
// a token of another form its invalid-start-token error (both INTERNAL).
BridgeResult<std::string> make_start_token();

// ---- Capability checks ----
BridgeStatus require_service_capability(const runtime::ServiceClient& client, std::string_view capability);
BridgeResult<runtime::DirectEgressStatus> prepare_direct_egress(const runtime::ServiceClient& client);
runtime::ServiceResult<runtime::HelloResponse> exchange_hello_until(const runtime::ServiceClient& client,
                                                                     std::chrono::steady_clock::time_point deadline);

void start_direct_egress_refresh();

// Bounds a probe of the service's identity (the diagnostics identity source):
// at or past `deadline` a timed-out error "service_identity_timeout".
runtime::Expected<runtime::Done, runtime::IoError> check_service_identity_deadline(
    std::chrono::steady_clock::time_point deadline);

// Tests that share one process forget the previous test's session.
void reset_session_for_testing();

}  // namespace vx::bridge
