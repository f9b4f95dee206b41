/*
 * Keeps the process's session with the desktop service current, and starts or installs that
 * service when the caller allows it. maintain_session is the main path: it copies the client out
 * of the shared state, then either checks it with generation_claim or builds a context with
 * connect_session, and at last runs the caller's step. Because the copies are used without the
 * context lock, a claim's result is compared with the state again before apply_claim_outcome
 * stores it. A background thread does the same with the primary's status to keep the published
 * direct-egress route in step with the primary lease.
 */
#include "runtime/bridge_session.h"

#include <atomic>
#include <cstdlib>
#include <thread>

#include "common/crypto.h"
#include "common/log.h"
#include "net/egress/route_state.h"
#include "platform/process.h"
#include "platform/service_manager.h"
#include "platform/thread_name.h"

namespace vx::bridge {

namespace fs = std::filesystem;
using runtime::RuntimeLease;
using runtime::ServiceClient;
using runtime::ServiceError;
using Clock = std::chrono::steady_clock;

// Created on first use and not destroyed, since the detached refresh thread goes on reading it
// until the process ends.
SessionState& session_state() {
  static SessionState* state = new SessionState();  // outlives exit-time callers
  return *state;
}

// The variable being set is enough. The session code then neither installs nor starts a service:
// an endpoint given from outside is only connected to or waited for.
bool endpoint_overridden() { return std::getenv(std::string(runtime::kServiceEndpointVariable).c_str()) != nullptr; }

std::string session_endpoint() {
  if (const char* value = std::getenv(std::string(runtime::kServiceEndpointVariable).c_str())) return value;
  return current_service_layout().pipe_endpoint;
}

// A digest text that does not parse gives nullopt. The client then starts without an expected
// digest and can learn one from a hello, as require_service_capability shows.
std::optional<runtime::ServiceDigest> pinned_service_digest() {
  return runtime::parse_service_digest(bridge_environment().service_digest);
}

void log_session_event(std::string_view event, const std::string& client_session, std::uint64_t generation,
                       const RuntimeLease* lease, const ServiceError* failure) {
  if (!log::enabled(log::Level::kInfo)) return;
  std::string text = "event=" + std::string(event);
  // The client session is written only as a fingerprint, the first 16 bytes of its hash as 32
  // hexadecimal characters, so lines of one session can be matched without showing its id.
  text += " sessionFingerprint=" + hex_encode(sha256(client_session).substr(0, 16));
  text += " generation=" + std::to_string(generation);
  // Absent values are spelled out so that each line has the same fields: runtime 5 reads
  // "runtimeId=Some(5)", no lease "runtimeId=None". The tests compare a whole line, so wording and
  // order matter.
  text += " runtimeId=" + (lease ? "Some(" + std::to_string(lease->runtime_id) + ")" : std::string("None"));
  text += std::string(" failed=") + (failure ? "true" : "false");
  std::optional<int> os = failure ? service_os_error(*failure) : std::nullopt;
  text += " osError=" + (os ? "Some(" + std::to_string(*os) + ")" : std::string("None"));
  log::info(kServiceTraceTarget, text);
}

namespace {

// All three must match. The generation is the one from the hello just before the claim, so a lease
// of an earlier generation is refused even when owner and session fit.
bool lease_accepted(const RuntimeLease& lease, std::uint64_t generation, const ServiceClient& client) {
  return lease.service_generation == generation && lease.owner == client.owner() &&
         lease.client_session == client.client_session();
}

// The published primary, taken only when it is this session's and of this
// generation: another session's lease is not ours to stop or reload.
runtime::ServiceResult<std::optional<RuntimeLease>> claim_primary_lease(const ServiceClient& client,
                                                                         std::uint64_t generation) {
  auto claim = client.claim_primary();
  if (!claim.ok()) return std::move(claim).error();
  // No lease at all is a success and passes through as nullopt. A lease that does not match is an
  // error instead, so callers cannot mistake it for "no primary".
  if (claim->lease && !lease_accepted(*claim->lease, generation, client)) {
    return ServiceError::of(ServiceError::Kind::kUnexpectedResponse);
  }
  return std::move(claim->lease);
}

}  // namespace

// The hello must come before the claim, because its generation is what the claimed lease is judged
// by. Any primary the service already holds for this session ends up in the new context.
runtime::ServiceResult<SessionContext> open_session_context() {
  auto client = ServiceClient::create(session_endpoint(), pinned_service_digest(), bridge_environment().pipe_timing);
  if (!client.ok()) return std::move(client).error();
  auto hello = client->exchange_hello();
  if (!hello.ok()) return std::move(hello).error();
  const std::uint64_t generation = hello->service_generation;
  log_session_event("connect_claim_begin", client->client_session(), generation, nullptr, nullptr);
  auto claim = claim_primary_lease(client.value(), generation);
  std::optional<RuntimeLease> lease;
  // The failure is kept rather than returned at once so that the end event is logged for both
  // outcomes and each begin line has its partner.
  std::optional<ServiceError> failure;
  if (claim.ok()) {
    lease = std::move(claim).value();
  } else {
    failure = std::move(claim).error();
  }
  log_session_event("connect_claim_end", client->client_session(), generation, lease ? &*lease : nullptr,
                    failure ? &*failure : nullptr);
  if (failure) return std::move(*failure);
  // The runtimes map starts empty: only the primary is claimed, so runtimes addressed by handle
  // are not recovered by connecting.
  return SessionContext{std::move(client).value(), lease, generation, hello->offers("start_cancellation"),
                        PendingPrimaryAction::kNone, {}};
}

BridgeResult<std::optional<SessionContext>> connect_session(bool installation_allowed) {
  auto first = open_session_context();
  if (first.ok()) return std::optional<SessionContext>(std::move(first).value());
  ServiceError error = std::move(first).error();
  // For a caller that may not install, an absent endpoint is an ordinary answer (nullopt). Any
  // other failure is still an error.
  if (!installation_allowed) {
    if (endpoint_absent(error)) return std::optional<SessionContext>();
    return service_error_code(std::move(error));
  }
  // Only an absent endpoint leads to the service check. A service that answers wrongly is
  // reported, not replaced from here. After the check there is exactly one more attempt.
  if (!endpoint_absent(error) || endpoint_overridden()) return service_error_code(std::move(error));
  VX_TRY(ensure_service_ready());
  auto second = open_session_context();
  if (!second.ok()) return service_error_code(std::move(second).error());
  return std::optional<SessionContext>(std::move(second).value());
}

// With no recorded lease, the next refresh_turn that finds a primary asks for its status even
// without a request.
void clear_refresh_lease() {
  std::lock_guard lock(session_state().refresh_mutex);
  session_state().refresh_lease.reset();
}

void set_refresh_lease(const RuntimeLease& lease) {
  std::lock_guard lock(session_state().refresh_mutex);
  session_state().refresh_lease = lease;
}

void publish_route_from(const std::optional<runtime::DirectEgressStatus>& status) {
  if (!status) {
    egress::publish_direct_egress_route(std::nullopt);
    return;
  }
  // The initializer is positional: port, then generation, then interface. Reordering the fields of
  // DirectEgressRoute would need a change here too.
  egress::publish_direct_egress_route(egress::DirectEgressRoute{status->resolver_port, status->generation,
                                                                status->interface_index});
}

void reset_session_for_testing() {
  std::lock_guard lock(session_state().lock);
  discard_context_locked();
  egress::store_last_failure_text(std::nullopt);
}

// The three go together, since a route or refresh lease left behind would describe a runtime of
// the dropped session. The last failure text stays; maintain_session clears it once a new context
// exists.
void discard_context_locked() {
  session_state().context.reset();
  egress::publish_direct_egress_route(std::nullopt);
  clear_refresh_lease();
}

namespace {

// What generation_claim learned without the lock, for apply_claim_outcome to store under it. The
// generation and start_cancellation fields are read only for generation_changed; a settled outcome
// uses just the lease, where nullopt means no primary remains.
struct ClaimOutcome {
  enum class Kind { unchanged, settled, generation_changed } kind = Kind::unchanged;
  std::optional<RuntimeLease> lease;
  bool start_cancellation = false;
  std::uint64_t generation = 0;
};

runtime::ServiceResult<ClaimOutcome> generation_claim(const ServiceClient& client, std::uint64_t known,
                                                      PendingPrimaryAction pending) {
  auto hello = client.exchange_hello();
  if (!hello.ok()) return std::move(hello).error();
  const std::uint64_t generation = hello->service_generation;
  // The usual case costs one hello and no claim: known generation 7, hello says 7, nothing
  // pending. A pending action forces the claim even when the generation is the same.
  if (pending == PendingPrimaryAction::kNone && generation == known) return ClaimOutcome{};
  log_session_event("generation_claim_begin", client.client_session(), generation, nullptr, nullptr);
  auto claim = claim_primary_lease(client, generation);
  std::optional<RuntimeLease> lease;
  std::optional<ServiceError> failure;
  if (claim.ok()) {
    lease = std::move(claim).value();
  } else {
    failure = std::move(claim).error();
  }
  log_session_event("generation_claim_end", client.client_session(), generation, lease ? &*lease : nullptr,
                    failure ? &*failure : nullptr);
  if (failure) return std::move(*failure);
  // With known 7 and a hello of 8, the whole context has to move to generation 8, so this is
  // decided before the cases below, which assume the same generation.
  if (generation != known) {
    return ClaimOutcome{ClaimOutcome::Kind::generation_changed, lease, hello->offers("start_cancellation"), generation};
  }
  // Returned as an error so that apply_claim_outcome is not reached and the pending action is not
  // cleared as if it had been carried out.
  if (!lease) {
    ServiceError unknown = ServiceError::of(ServiceError::Kind::kServiceUnavailable);
    unknown.text = std::string(kNoPrimaryPublishedText);
    return unknown;
  }
  if (pending == PendingPrimaryAction::kDiscard) {
    auto stopped = client.stop(*lease);
    // "Not running" counts as success, because the runtime to be discarded is gone either way. Any
    // other failure leaves the discard pending.
    if (!stopped.ok() && !is_service_reported(stopped.error(), runtime::IpcErrorCode::kNotRunning)) {
      return std::move(stopped).error();
    }
    return ClaimOutcome{ClaimOutcome::Kind::settled, std::nullopt, false, generation};
  }
  // Only kAdopt gets here: the claimed lease becomes the primary of the context.
  return ClaimOutcome{ClaimOutcome::Kind::settled, lease, false, generation};
}

// Changes the shared context, so the caller must hold the context lock and must have checked that
// the context is still the one the claim was made for.
void apply_claim_outcome(SessionContext& context, const ClaimOutcome& outcome) {
  // Nothing is reset here, so the text of a failed start survives later queries while the session
  // stays the same.
  if (outcome.kind == ClaimOutcome::Kind::unchanged) return;
  if (outcome.kind == ClaimOutcome::Kind::settled) {
    // An adopted lease keeps the published route until the refresh worker replaces it; without a
    // primary the route has no runtime behind it and is withdrawn.
    if (!outcome.lease) egress::publish_direct_egress_route(std::nullopt);
    context.primary = outcome.lease;
  } else {
    context.generation = outcome.generation;
    context.primary = outcome.lease;
    // Handle leases were issued under the former generation, so they are dropped together with it.
    context.runtimes.clear();
    context.start_cancellation = outcome.start_cancellation;
    egress::publish_direct_egress_route(std::nullopt);
  }
  context.pending = PendingPrimaryAction::kNone;
  // Makes the refresh worker ask for the status of whatever primary the context now holds.
  clear_refresh_lease();
  egress::store_last_failure_text(std::nullopt);
}

}  // namespace

// The gate is held for the whole call, so maintenance runs one at a time. The step runs with both
// the gate and the context lock held; neither mutex is recursive, so a step must not take them
// again or call maintain_session.
BridgeResult<bool> maintain_session(bool installation_allowed, const SessionStep& step) {
  SessionState& state = session_state();
  std::lock_guard gate(state.gate);
  for (;;) {
    // Declared inside the loop so that each retry starts from a fresh copy of the state.
    std::optional<ServiceClient> client;
    std::uint64_t known = 0;
    PendingPrimaryAction pending = PendingPrimaryAction::kNone;
    {
      std::lock_guard lock(state.lock);
      if (state.context) {
        client = state.context->client;
        known = state.context->generation;
        pending = state.context->pending;
      }
    }
    if (client) {
      auto outcome = generation_claim(*client, known, pending);
      std::lock_guard lock(state.lock);
      // The context lock was free during the exchange, so the context may have changed. The
      // pending action is compared as well: if it went from kNone to kDiscard meanwhile, an
      // "unchanged" outcome would let the step run beside a runtime still waiting to be stopped.
      // On a difference the round is repeated.
      if (!state.context || state.context->generation != known ||
          state.context->client.client_session() != client->client_session() || state.context->pending != pending) {
        continue;
      }
      if (!outcome.ok()) {
        const ServiceError& error = outcome.error();
        if (endpoint_absent(error)) {
          const RuntimeLease* lease = state.context->primary ? &*state.context->primary : nullptr;
          // With installation allowed the stale context is dropped and the next round goes through
          // connect_session, which may bring the service back. An overridden endpoint gets the
          // error instead and its context is kept.
          if (installation_allowed) {
            if (endpoint_overridden()) return service_error_code(std::move(outcome).error());
            // Logged before the discard, because `lease` points into the context that the discard
            // destroys.
            log_session_event("maintain_refresh_discard", client->client_session(), known, lease, &error);
            discard_context_locked();
            continue;
          }
          log_session_event("observe_endpoint_absent_discard", client->client_session(), known, lease, &error);
          // The step is not run. The context is gone, so the next call connects afresh.
          discard_context_locked();
          return false;
        }
        return service_error_code(std::move(outcome).error());
      }
      apply_claim_outcome(*state.context, outcome.value());
      VX_TRY(step(*state.context));
      return true;
    }
    // Connecting can include an installation and take long, so it runs without the context lock;
    // the gate keeps a second maintenance from connecting at the same time.
    auto connected = connect_session(installation_allowed);
    if (!connected.ok()) return std::move(connected).error();
    std::lock_guard lock(state.lock);
    state.context = std::move(connected).value();
    if (!state.context) {
      egress::publish_direct_egress_route(std::nullopt);
      clear_refresh_lease();
      if (installation_allowed) return make_bridge_error(kNoContextText, RizavErrorCode::kServiceUnavailable);
      return false;
    }
    // A failure text from before this session no longer applies. It is cleared before the step, so
    // a failure the step records is kept.
    egress::store_last_failure_text(std::nullopt);
    VX_TRY(step(*state.context));
    return true;
  }
}

// ---------------------------------------------------------------------------
// Service check.

ServiceQuery run_service_control(std::string_view verb, std::string_view service_name) {
  auto app_dir = application_directory("locate application directory: ");
  if (!app_dir.ok()) return {};
  platform::ProcessSpec spec;
  spec.program = app_dir.value() / kServiceControlProgram;
  spec.arguments = {std::string(verb), std::string(service_name)};
  spec.capture_output = true;
  auto outcome = platform::run_process(spec, std::chrono::seconds(30));
  if (!outcome.ok()) return {};
  // A tool that did not end by itself is given -1, never 0, so ensure_service_ready cannot take it
  // for a registered service. `ran` is false when the tool could not be run at all.
  return ServiceQuery{true, outcome->exited ? outcome->exit_code : -1, outcome->standard_output};
}

bool service_is_running(std::string_view service_name) {
  ServiceQuery query = run_service_control("query", service_name);
  if (!query.ran) return false;
  // The exit code is not consulted; output without a state field counts as not running.
  auto fields = platform::parse_service_control_output(query.output);
  return fields.state && *fields.state == static_cast<std::uint32_t>(platform::ServiceState::running);
}

// Polls with hellos until one succeeds. A deadline already past sends none and fails with
// "deadline elapsed".
BridgeStatus wait_service_ready(const std::string& endpoint, Clock::time_point deadline) {
  auto client = ServiceClient::create(endpoint, pinned_service_digest());
  if (!client.ok()) return make_bridge_error(client.error().message(), RizavErrorCode::kInternal);
  std::optional<std::string> last;
  while (Clock::now() < deadline) {
    // Each hello gets at most 500 ms, and never more than is left: with 200 ms to go the slice is
    // 200 ms.
    auto slice = std::min(deadline, Clock::now() + std::chrono::milliseconds(500));
    auto hello = client->exchange_hello_until(slice);
    if (hello.ok()) return {};
    const ServiceError& error = hello.error();
    // A protocol or digest mismatch ends the wait at once, since waiting does not change which
    // build answers. A mismatch the service reports keeps the service's text; one found on the
    // client's side gets a prefix.
    if (is_service_reported(error, runtime::IpcErrorCode::kProtocolMismatch)) {
      return make_bridge_error(error.text, RizavErrorCode::kProtocolMismatch);
    }
    if (error.kind == ServiceError::Kind::kProtocolMismatch || error.kind == ServiceError::Kind::kDigestMismatch) {
      return make_bridge_error("prepare the paired desktop service: " + error.message(),
                               RizavErrorCode::kProtocolMismatch);
    }
    last = error.message();
    auto left = deadline - Clock::now();
    // The pause keeps an endpoint that fails at once from being polled in a tight loop. It is cut
    // to the time left, so 20 ms before the deadline it sleeps 20 ms, not 50.
    if (left > std::chrono::milliseconds(0)) {
      std::this_thread::sleep_for(std::min<Clock::duration>(left, std::chrono::milliseconds(50)));
    }
  }
  return make_bridge_error("paired desktop service did not become ready: " + last.value_or("deadline elapsed"),
                           RizavErrorCode::kServiceUnavailable);
}

BridgeStatus ensure_service_ready() {
  const BridgeEnvironment environment = bridge_environment();
  // With an overridden endpoint only the wait is done; nothing is queried, started or installed.
  if (const char* value = std::getenv(std::string(runtime::kServiceEndpointVariable).c_str())) {
    return wait_service_ready(value, Clock::now() + environment.override_readiness_window);
  }
  const ServiceLayout layout = current_service_layout();
  const fs::path image = installed_service_image_path(layout);
  ServiceQuery query = run_service_control("query", layout.service_name);
  const bool registered = query.ran && query.exit_code == 0;
  auto digest = sha256_file_hex(image);

  bool install = true;
  // The image cannot be read, so its digest proves nothing. If the registered service still
  // answers the hello it is left alone with a warning; otherwise `install` stays true.
  if (registered && !digest.ok()) {
    if (wait_service_ready(layout.pipe_endpoint, Clock::now() + environment.override_readiness_window).ok()) {
      if (log::enabled(log::Level::kWarn)) {
        log::warn(kServiceTraceTarget, "event=service_image_unreadable_live_service error=" + digest.error().message);
      }
      return {};
    }
  } else if (registered && digest.ok() && digest.value() == environment.service_digest) {
    // The right image is already in place, so starting is enough. The start command's result is
    // ignored because the state query after it decides. The helper is tried only when the service
    // neither answers within the window nor reports running.
    install = false;
    if (!service_is_running(layout.service_name)) (void)run_service_control("start", layout.service_name);
    if (!service_is_running(layout.service_name)) {
      auto waited = wait_service_ready(layout.pipe_endpoint, Clock::now() + environment.readiness_window);
      if (!waited.ok() && !service_is_running(layout.service_name)) VX_TRY(run_helper_start_service(layout));
    }
  }
  // Reached with `install` true when the service is not registered, its image differs from the
  // expected digest, or an unreadable one did not answer.
  if (install) VX_TRY(install_service(layout));
  auto ready = wait_service_ready(layout.pipe_endpoint, Clock::now() + environment.readiness_window);
  if (ready.ok()) return {};
  // Any failed wait, including a mismatch, leads to one more installation, even where the image
  // matched. The result of the wait after it is final.
  VX_TRY(install_service(layout));
  return wait_service_ready(layout.pipe_endpoint, Clock::now() + environment.readiness_window);
}

// ---------------------------------------------------------------------------
// Capability checks.

// The word is looked for before the digest is learned or compared, and the
// hello's core words are not this check's: a service that lacks the feature
// is refused for that, whatever build it is.
BridgeStatus require_service_capability(const ServiceClient& client, std::string_view capability) {
  auto hello = runtime::accept_result<runtime::kResultHello>(client.send_hello_envelope());
  if (!hello.ok()) return service_error_code(std::move(hello).error());
  if (!hello->offers(capability)) return service_error_code(ServiceError::of(ServiceError::Kind::kProtocolMismatch));
  // With no digest known yet the client takes this one; with a different one known the call fails
  // and the known digest stays.
  auto learned = client.learn_service_digest(hello->service_digest);
  if (!learned.ok()) return service_error_code(std::move(learned).error());
  return {};
}

BridgeResult<runtime::DirectEgressStatus> prepare_direct_egress(const ServiceClient& client) {
  VX_TRY(require_service_capability(client, "direct_egress_preparation"));
  auto reply = runtime::accept_result<runtime::kResultDirectEgressPrepared>(
      client.exchange(runtime::request::PrepareDirectEgress{}));
  if (!reply.ok()) return service_error_code(std::move(reply).error());
  // A reply can be well formed and still unusable: generation 3, interface 2 and port 0 is
  // refused, so callers may rely on all three being nonzero.
  if (reply->generation == 0 || reply->interface_index == 0 || reply->resolver_port == 0) {
    return service_error_code(ServiceError::of(ServiceError::Kind::kUnexpectedResponse));
  }
  return reply.value();
}

runtime::ServiceResult<runtime::HelloResponse> exchange_hello_until(const ServiceClient& client,
                                                                     Clock::time_point deadline) {
  return client.exchange_hello_until(deadline);
}

// Only compares the clock and interrupts nothing, so a probe has to call it between its steps.
runtime::Expected<runtime::Done, runtime::IoError> check_service_identity_deadline(Clock::time_point deadline) {
  if (Clock::now() < deadline) return runtime::Done{};
  return runtime::IoError::of(runtime::IoError::Kind::kTimedOut, "service_identity_timeout");
}

// ---------------------------------------------------------------------------
// Direct-egress refresh.

namespace {

void refresh_turn() {
  SessionState& state = session_state();
  std::optional<ServiceClient> client;
  RuntimeLease lease;
  {
    std::lock_guard lock(state.lock);
    if (!state.context || !state.context->primary) return;
    client = state.context->client;
    lease = *state.context->primary;
  }
  // Taken only after a primary was found, so a request made while there is none is not used up by
  // this turn.
  const bool requested = egress::take_egress_refresh_request();
  std::optional<RuntimeLease> refresh;
  {
    std::lock_guard lock(state.refresh_mutex);
    refresh = state.refresh_lease;
  }
  // A lease already served needs no exchange unless a refresh was asked for; a new lease is served
  // without a request.
  if (!requested && refresh && *refresh == lease) return;
  auto status = client->status(lease);
  if (!status.ok()) return;
  std::lock_guard lock(state.lock);
  // The primary may have been stopped or replaced while the status was fetched. Publishing then
  // would bring back the route of a runtime that is no longer the primary.
  if (!state.context || !state.context->primary || !(*state.context->primary == lease)) return;
  publish_route_from(status->direct_egress);
  // Recorded only after publishing, so a new lease whose status query failed is tried again on the
  // next turn.
  set_refresh_lease(lease);
}

}  // namespace

BridgeResult<std::string> make_start_token() {
  auto random = runtime::fill_secure_random_32();
  if (!random.ok()) return service_error_code(ServiceError::from_ipc(std::move(random).error()));
  std::string token = hex_encode(random.value());
  if (!runtime::is_lower_hex_token(token)) {
    return service_error_code(ServiceError::from_ipc(runtime::IpcError::of(runtime::IpcError::Kind::kInvalidStartToken)));
  }
  return token;
}

void start_direct_egress_refresh() {
  static std::once_flag once;
  // The exception is caught inside the callable on purpose: if one left it, call_once would count
  // the call as not done and the next caller would try again.
  std::call_once(once, [] {
    try {
      std::thread([] {
        // The system shows the first 15 bytes of the name (platform/thread_name.h).
        (void)platform::name_current_thread("direct-egress-refresh");
        for (;;) {
          // The pause comes first, so a refresh request is picked up after up to about a second,
          // not at once.
          std::this_thread::sleep_for(std::chrono::seconds(1));
          refresh_turn();
        }
      }).detach();
    } catch (...) {
      // No worker for the rest of the process; routes then follow starts only.
    }
  });
}

}  // namespace vx::bridge
