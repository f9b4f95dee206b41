// The primary runtime: start slot, start exchange with recovery by claim,
// commit, reload with rollback, stop with cancellation, running query.

#include <atomic>
#include <mutex>

#include "common/crypto.h"
#include "common/json_reader.h"
#include "net/egress/route_state.h"
#include "runtime/bridge_runtime.h"
#include "runtime/bridge_session.h"
#include "runtime/candidates.h"

namespace vx::bridge {

using runtime::IpcErrorCode;
using runtime::RuntimeLease;
using runtime::ServiceClient;
using runtime::ServiceError;

namespace {

// Process-wide gate between starts and stops of the primary. A start moves it from kIdle to
// kStarting; a stop that finds it idle sets kBlocked to keep starts out. A cancelled commit also
// sets kBlocked, until that start returns. The mutex guards all other fields and is not held
// across the start, stop or cancel requests, so a stop can get in while a start waits for the
// service.
struct PrimaryStartSlot {
  enum class State { kIdle, kStarting, kBlocked };
  std::mutex mutex;
  State state = State::kIdle;
  // Set just before the start request goes out. It tells a stop whether the service must be asked
  // to cancel or whether flagging the start is enough.
  bool dispatched = false;
  bool cancel_requested = false;
  // Which start holds the slot, and whether its commit gave the slot up: a
  // start's return frees the slot only while it is still that start's.
  std::uint64_t ticket = 0;
  bool committed = false;
  // Copies for a stop on another thread: with both it can cancel the start at the service while
  // the starting thread still waits for its reply.
  std::optional<std::string> start_token;
  std::optional<ServiceClient> client;
};

PrimaryStartSlot& start_slot() {
  // Allocated once and not deleted, so no static destructor can destroy the mutex while another
  // thread still uses it at process exit.
  static PrimaryStartSlot* slot = new PrimaryStartSlot();
  return *slot;
}

BridgeError service_unavailable(std::string_view text = kNoContextText) {
  return make_bridge_error(text, RizavErrorCode::kServiceUnavailable);
}
BridgeError not_running(std::string_view text) { return make_bridge_error(text, RizavErrorCode::kNotRunning); }

bool stopped_or_gone(const runtime::ServiceResult<runtime::Done>& stop) {
  // A service that reports kNotRunning has nothing left to stop, so the goal is reached and
  // callers may forget the lease.
  return stop.ok() || is_service_reported(stop.error(), IpcErrorCode::kNotRunning);
}

// Snapshot taken inside the session callback, so the later service calls work on copies and not on
// a context that may be replaced meanwhile.
struct StartPreparation {
  std::optional<ServiceClient> client;
  std::uint64_t generation = 0;
  std::optional<RuntimeLease> primary;
  std::optional<std::string> start_token;
  bool start_cancellation = false;
};

// Holds either a lease or an error. The unknown flag accompanies an error only, and says that a
// runtime may exist although no lease was obtained.
struct StartExchange {
  std::optional<RuntimeLease> lease;
  std::optional<BridgeError> error;
  bool unknown = false;
};

StartExchange start_primary_with_claims(const ServiceClient& client, const std::string& yaml, bool system_proxy,
                                        const std::vector<runtime::ProxyPortPair>& candidates,
                                        std::optional<runtime::Uuid> correlation,
                                        const std::optional<std::string>& token) {
  // Failures up to the start request are certain: nothing was started, so unknown stays false.
  auto prepared = prepare_direct_egress(client);
  if (!prepared.ok()) return StartExchange{std::nullopt, std::move(prepared).error(), false};
  publish_route_from(prepared.value());
  if (system_proxy) {
    // Required only when the feature is asked for, so a service without it can still take plain
    // starts.
    auto required = require_service_capability(client, "system_proxy_lifecycle");
    if (!required.ok()) return StartExchange{std::nullopt, std::move(required).error(), false};
  }
  if (!candidates.empty()) {
    auto required = require_service_capability(client, "desktop_proxy_ports");
    if (!required.ok()) return StartExchange{std::nullopt, std::move(required).error(), false};
  }
  auto reply = client.exchange(
      runtime::request::Start{yaml, runtime::StartMode::kPrimary, system_proxy, candidates, token}, correlation);
  std::optional<ServiceError> first;
  if (reply.ok()) {
    if (auto* started = std::get_if<runtime::kResultStarted>(&reply.value())) return StartExchange{started->lease, {}, false};
    if (std::holds_alternative<runtime::response::StartCancelled>(reply.value())) {
      return StartExchange{std::nullopt, not_running("desktop service cancelled the start"), false};
    }
    // An answer of an unexpected type proves neither success nor failure, so it is handled like a
    // lost reply.
    first = ServiceError::of(ServiceError::Kind::kUnexpectedResponse);
  } else {
    const ServiceError& error = reply.error();
    // The service decided here, so the outcome is known and no claim is needed.
    if (error.kind == ServiceError::Kind::kServiceReported || error.kind == ServiceError::Kind::kStartCancelledByService) {
      return StartExchange{std::nullopt, service_error_code(std::move(reply).error()), false};
    }
    first = std::move(reply).error();
  }
  // The start may or may not have happened: ask which primary the service publishes.
  const std::string first_text = first->message();
  // A published primary is taken as the result of this start, which turns a lost reply into a
  // normal success. If the claim fails or finds none, the outcome stays unknown.
  auto claim = client.claim_primary();
  if (claim.ok() && claim->lease) return StartExchange{claim->lease, {}, false};
  std::string text = claim.ok() ? first_text + "; " + std::string(kNoPrimaryPublishedText)
                                : first_text + "; primary claim failed: " + claim.error().message() +
                                      "; retry primary claim or restart the service";
  return StartExchange{std::nullopt, service_unavailable("desktop service unavailable: " + text), true};
}

enum class StartCommit { kCommitted, kCancelled };

// Settles the start under the context lock and then the slot lock. A stop
// that came in while the start ran wins: the start counts as cancelled, and
// a runtime it may have left is marked for discard.
BridgeResult<StartCommit> commit_primary_start(PrimaryStartSlot& slot, const StartExchange& exchange) {
  SessionState& state = session_state();
  // Lock order is context first, slot second. Taking the context lock while holding the slot mutex
  // elsewhere could deadlock against this function.
  std::lock_guard lock(state.lock);
  if (!state.context) return service_unavailable();
  std::lock_guard slot_lock(slot.mutex);
  if (slot.state != PrimaryStartSlot::State::kStarting || slot.cancel_requested) {
    slot.state = PrimaryStartSlot::State::kBlocked;
    // Without a lease and with a known outcome there is nothing at the service to discard, so
    // pending is left alone.
    if (exchange.lease || exchange.unknown) state.context->pending = PendingPrimaryAction::kDiscard;
    if (exchange.error) egress::store_last_failure_text(exchange.error->message);
    return StartCommit::kCancelled;
  }
  // The start is settled: the slot is free from here on, so a stop that comes
  // in now stops the primary instead of cancelling a start that is over.
  slot.state = PrimaryStartSlot::State::kIdle;
  slot.start_token.reset();
  slot.client.reset();
  // Tells the start's Release to keep its hands off: from here a stop may already have blocked the
  // slot for itself.
  slot.committed = true;
  if (exchange.error) {
    // The runtime may be up without a known lease, so it is marked for adoption; a stop that
    // arrives first changes the mark to discard.
    if (exchange.unknown) state.context->pending = PendingPrimaryAction::kAdopt;
    egress::store_last_failure_text(exchange.error->message);
    return *exchange.error;
  }
  state.context->primary = exchange.lease;
  // The refresh lease of an earlier primary must not outlive it. The new one is set only after a
  // status reply for this lease.
  clear_refresh_lease();
  egress::store_last_failure_text(std::nullopt);
  return StartCommit::kCommitted;
}

BridgeStatus start_vpn_inner(const std::string& configuration, bool system_proxy, std::string_view correlation_text) {
  const auto correlation = correlation_id_from(correlation_text);
  PrimaryStartSlot& slot = start_slot();
  std::uint64_t ticket = 0;
  {
    std::lock_guard lock(slot.mutex);
    // kBlocked is refused like kStarting, so a start cannot slip in while a stop is working on the
    // primary.
    if (slot.state != PrimaryStartSlot::State::kIdle) {
      return make_bridge_error("a VPN start or stop is already in progress", RizavErrorCode::kAlreadyRunning);
    }
    slot.state = PrimaryStartSlot::State::kStarting;
    slot.dispatched = false;
    slot.cancel_requested = false;
    slot.committed = false;
    // Example: start 1 commits and frees the slot, then start 2 takes ticket 2 and resets
    // committed to false. When start 1 returns, its ticket 1 no longer matches, so its Release
    // leaves start 2 alone.
    ticket = ++slot.ticket;
    slot.start_token.reset();
    slot.client.reset();
  }
  // Frees the slot on every return path, early errors included; without it one failed start would
  // block all later ones. It is declared right after the slot is taken for that reason.
  struct Release {
    PrimaryStartSlot& slot;
    std::uint64_t ticket;
    ~Release() {
      std::lock_guard lock(slot.mutex);
      if (slot.ticket != ticket || slot.committed) return;
      slot.state = PrimaryStartSlot::State::kIdle;
      slot.start_token.reset();
      slot.client.reset();
    }
  } release{slot, ticket};

  // Parsed before any contact with the service, so a malformed configuration fails without side
  // effects there.
  VX_ASSIGN_OR_RETURN(auto candidates, parse_desktop_proxy_candidates(configuration));

  StartPreparation preparation;
  auto maintained = maintain_session(true, [&](SessionContext& context) -> BridgeStatus {
    std::lock_guard lock(slot.mutex);
    // Getting a session can take time, and a stop may have flagged this start meanwhile.
    if (slot.state != PrimaryStartSlot::State::kStarting || slot.cancel_requested) {
      return not_running("the VPN start was cancelled");
    }
    slot.client = context.client;
    // The token is made only for a service that can cancel starts. With any other service the
    // start is refused below, since a stop could not reach it once sent.
    if (context.start_cancellation) {
      VX_ASSIGN_OR_RETURN(slot.start_token, make_start_token());
    }
    preparation = StartPreparation{context.client, context.generation, context.primary, slot.start_token,
                                   context.start_cancellation};
    return {};
  });
  if (!maintained.ok()) return std::move(maintained).error();
  if (!maintained.value()) return service_unavailable();
  if (!preparation.start_cancellation) {
    return make_bridge_error("desktop service cannot cancel starts; update the desktop service",
                             RizavErrorCode::kProtocolMismatch);
  }
  const ServiceClient& client = *preparation.client;
  SessionState& state = session_state();

  if (preparation.primary) {
    auto status = client.status(*preparation.primary);
    if (!status.ok()) return service_error_code(std::move(status).error());
    // Not running is not enough to be dead: with a recovery in a phase other than kFailed or
    // kStopped the runtime may come back. It is then kept, and the start ends with
    // kAlreadyRunning.
    const bool dead = !status->running && (!status->recovery || status->recovery->phase == runtime::RecoveryPhase::kFailed ||
                                           status->recovery->phase == runtime::RecoveryPhase::kStopped);
    if (dead) {
      // The dead runtime is stopped at the service before its lease is dropped here; if that stop
      // fails, the lease stays and can be tried again.
      auto stopped = client.stop(*preparation.primary);
      if (!stopped_or_gone(stopped)) return service_error_code(std::move(stopped).error());
      std::lock_guard lock(state.lock);
      if (!state.context) return service_unavailable();
      // The lock was not held during the service calls, so the primary may have changed; only the
      // lease that was checked may be cleared.
      if (state.context->primary == preparation.primary) {
        state.context->primary.reset();
        egress::publish_direct_egress_route(std::nullopt);
        clear_refresh_lease();
      }
    }
  }
  {
    std::lock_guard lock(state.lock);
    if (!state.context) return service_unavailable();
    if (state.context->primary) {
      return make_bridge_error("a VPN runtime is already running", RizavErrorCode::kAlreadyRunning);
    }
  }
  {
    // Last local check. Up to here a stop only sets the flag; once dispatched is set in the same
    // critical section, it sends a cancel with the token. No stop can fall between the two.
    std::lock_guard lock(slot.mutex);
    if (slot.state != PrimaryStartSlot::State::kStarting || slot.cancel_requested) {
      return not_running("the VPN start was cancelled");
    }
    slot.dispatched = true;
  }

  StartExchange exchange =
      start_primary_with_claims(client, configuration, system_proxy, candidates, correlation, preparation.start_token);

  // Returns the exchange's own error if there was one. After kCommitted the exchange therefore
  // holds a lease.
  VX_ASSIGN_OR_RETURN(const StartCommit commit, commit_primary_start(slot, exchange));
  if (commit == StartCommit::kCancelled) {
    if (exchange.lease) {
      // The start went through although a stop had been requested, so the runtime is stopped here
      // and the caller gets NOT_RUNNING.
      auto stopped = client.stop(*exchange.lease);
      if (!stopped_or_gone(stopped)) return service_error_code(std::move(stopped).error());
      std::lock_guard lock(state.lock);
      if (!state.context) return service_unavailable();
      // The discard mark is removed only in the session that set it; a session opened since then
      // has its own pending action.
      if (state.context->client.client_session() == client.client_session()) {
        state.context->pending = PendingPrimaryAction::kNone;
      }
    }
    return not_running("the VPN start was cancelled by a stop");
  }
  // The start is already committed, so a failed status query does not fail it; only the route and
  // the refresh lease are left unset.
  auto status = client.status(*exchange.lease);
  if (status.ok()) {
    std::lock_guard lock(state.lock);
    if (!state.context) return service_unavailable();
    // A stop may have cleared the primary during the query, and its route must not be published
    // again.
    if (state.context->primary == exchange.lease) {
      publish_route_from(status->direct_egress);
      set_refresh_lease(*exchange.lease);
    }
  }
  start_direct_egress_refresh();
  return {};
}

}  // namespace

std::optional<runtime::Uuid> correlation_id_from(std::string_view text) {
  // A hyphenated UUID has 32 hex digits and 4 hyphens. Besides the length, the text must equal its
  // own formatted form and not be all zeros. Anything else gives no correlation and not an error,
  // so a bad one cannot fail a start or reload.
  if (text.size() != 36) return std::nullopt;
  auto uuid = runtime::parse_uuid(text);
  if (!uuid.ok() || uuid.value() == runtime::Uuid{} || runtime::format_uuid(uuid.value()) != text) return std::nullopt;
  return uuid.value();
}

BridgeResult<std::optional<runtime::RuntimeIdentityWire>> parse_expected_runtime_identity(std::string_view text) {
  // Empty text means no expectation, which differs from an identity that fails to parse.
  if (text.empty()) return std::optional<runtime::RuntimeIdentityWire>();
  const BridgeError invalid = invalid_argument_error("invalid expected runtime identity");
  json::JsonReader reader(text, json::JsonReaderOptions{.duplicates = json::DuplicateMembers::kRefuse});
  runtime::RuntimeIdentityWire identity;
  json::JsonKind kind = json::JsonKind::kNone;
  if (!reader.begin_object_or_array(kind, "struct RuntimeIdentityWire")) return invalid;
  // The array form is positional: the instance id first, then the configuration revision.
  if (kind == json::JsonKind::kArray) {
    if (!reader.next_element() || !reader.read_string(identity.instance_id)) return invalid;
    if (!reader.next_element() || !reader.read_string(identity.configuration_revision)) return invalid;
    if (!reader.end_array()) return invalid;
  } else {
    bool instance = false, revision = false;
    std::string_view key;
    while (reader.next_key(key)) {
      // A repeated member fails the "not yet seen" test and ends in the refusal below, as does an
      // unknown name.
      if (key == "instance_id" && !instance) {
        instance = true;
        if (!reader.read_string(identity.instance_id)) return invalid;
      } else if (key == "configuration_revision" && !revision) {
        revision = true;
        if (!reader.read_string(identity.configuration_revision)) return invalid;
      } else {
        return invalid;
      }
    }
    // The loop also ends when the reader fails, so that must be told apart from a normal end. Both
    // members are required.
    if (reader.failed() || !instance || !revision) return invalid;
  }
  if (!reader.finish()) return invalid;
  if (!runtime::parse_uuid(identity.instance_id).ok() || !runtime::parse_uuid(identity.configuration_revision).ok()) {
    return invalid;
  }
  return std::optional<runtime::RuntimeIdentityWire>(std::move(identity));
}

BridgeStatus start_vpn(const std::string& configuration, bool system_proxy, std::string_view correlation) {
  BridgeStatus result = start_vpn_inner(configuration, system_proxy, correlation);
  // Early failures do not reach the commit, which stores the text itself. This fills the gap and
  // leaves a text already present in place.
  if (!result.ok() && !egress::load_last_failure_text()) egress::store_last_failure_text(result.error().message);
  return result;
}

BridgeStatus reload_exchange(const ServiceClient& client, const RuntimeLease& lease, const std::string& yaml,
                             bool system_proxy, const std::vector<runtime::ProxyPortPair>& candidates,
                             std::optional<runtime::Uuid> correlation,
                             const std::optional<runtime::RuntimeIdentityWire>& identity) {
  // All requirements are checked before the request is sent, so a missing capability leaves the
  // runtime as it was.
  if (system_proxy) VX_TRY(require_service_capability(client, "system_proxy_lifecycle"));
  if (!candidates.empty()) VX_TRY(require_service_capability(client, "desktop_proxy_ports"));
  if (identity) VX_TRY(require_service_capability(client, "conditional_reload"));
  // Nothing has reached the service until the request is sent whole: such a
  // failure changed nothing there, and the runtime keeps its configuration.
  auto sent = client.send(runtime::request::Reload{lease, yaml, system_proxy, candidates, identity}, correlation);
  if (!sent.ok()) return service_error_code(std::move(sent).error());
  auto reply = runtime::accept_result<runtime::kResultReloaded>(runtime::pipe_receive(sent.value()));
  SessionState& state = session_state();
  if (reply.ok()) {
    // The reload is already confirmed; a failed status query only leaves the published route
    // unchanged.
    auto status = client.status(lease);
    if (status.ok()) publish_route_from(status->direct_egress);
    return {};
  }
  // A reported failure is a definite answer, so it is passed on and the runtime is not stopped.
  // Only a missing or unusable reply goes on to the cleanup.
  if (reply.error().kind == ServiceError::Kind::kServiceReported) return service_error_code(std::move(reply).error());
  // Whether the runtime took the new configuration is unknown: stop it.
  const std::string first = reply.error().message();
  auto stopped = client.stop(lease);
  const bool gone = stopped_or_gone(stopped);
  std::string cleanup = gone ? "unconfirmed runtime stopped" : "runtime cleanup unconfirmed: " + stopped.error().message();
  if (gone) {
    egress::publish_direct_egress_route(std::nullopt);
    std::lock_guard lock(state.lock);
    if (state.context) {
      // Compared again under the lock, because another call may have replaced the primary during
      // the stop.
      if (state.context->primary == lease) {
        state.context->primary.reset();
        clear_refresh_lease();
      }
      // The lease may belong to a runtime started by handle, so entries holding it are removed as
      // well.
      std::erase_if(state.context->runtimes, [&](const auto& entry) { return entry.second == lease; });
    }
  }
  ServiceError rollback = ServiceError::of(ServiceError::Kind::kRollbackFailure);
  // Keeps both stages in one text, for example "<first failure>; unconfirmed runtime stopped". The
  // code is kRollbackFailed even if the cleanup worked.
  rollback.text = first + "; " + cleanup;
  return service_error_code(std::move(rollback));
}

BridgeStatus reload_vpn(const std::string& configuration, bool system_proxy, std::string_view correlation_text,
                        const std::optional<runtime::RuntimeIdentityWire>& identity) {
  const auto correlation = correlation_id_from(correlation_text);
  std::optional<ServiceClient> client;
  std::optional<RuntimeLease> lease;
  auto maintained = maintain_session(true, [&](SessionContext& context) -> BridgeStatus {
    // The primary is checked before the configuration is parsed, so with no runtime the caller
    // gets NOT_RUNNING even for a malformed configuration.
    if (!context.primary) return not_running("no VPN runtime is running");
    client = context.client;
    lease = context.primary;
    return {};
  });
  if (!maintained.ok()) return std::move(maintained).error();
  if (!maintained.value()) return service_unavailable();
  VX_ASSIGN_OR_RETURN(auto candidates, parse_desktop_proxy_candidates(configuration));
  return reload_exchange(*client, *lease, configuration, system_proxy, candidates, correlation, identity);
}

namespace {

// Stops `lease` through `client`; `generation` is the session's as copied.
BridgeStatus stop_lease(const ServiceClient& client, std::uint64_t generation, const RuntimeLease& lease) {
  auto stopped = client.stop(lease);
  SessionState& state = session_state();
  std::lock_guard lock(state.lock);
  // The lock is taken only after the stop request. Generation, client session and lease must all
  // still match, or the clearing below would wipe the state of a newer session or primary.
  const bool same = state.context && state.context->generation == generation &&
                    state.context->client.client_session() == client.client_session() &&
                    state.context->primary == lease;
  // Success is returned even if the state has moved on, because the lease the caller meant is
  // gone.
  if (stopped_or_gone(stopped)) {
    if (same) {
      state.context->primary.reset();
      state.context->pending = PendingPrimaryAction::kNone;
      egress::publish_direct_egress_route(std::nullopt);
      clear_refresh_lease();
      egress::store_last_failure_text(std::nullopt);
    }
    return {};
  }
  if (endpoint_absent(stopped.error())) {
    // The whole context is dropped, not just the primary, since its client points at a service
    // that no longer answers. The call relies on the lock taken above.
    if (same) discard_context_locked();
    return not_running("the desktop service is gone; no VPN runtime is running");
  }
  return service_error_code(std::move(stopped).error());
}

struct PrimaryCopy {
  std::optional<ServiceClient> client;
  std::uint64_t generation = 0;
  std::optional<RuntimeLease> lease;
};

BridgeResult<PrimaryCopy> maintained_primary() {
  PrimaryCopy copy;
  auto maintained = maintain_session(false, [&](SessionContext& context) -> BridgeStatus {
    copy = PrimaryCopy{context.client, context.generation, context.primary};
    return {};
  });
  if (!maintained.ok()) return std::move(maintained).error();
  // No session and a session without a primary give the same answer, so after success the copy
  // holds both client and lease.
  if (!maintained.value() || !copy.lease) return not_running("no VPN runtime is running");
  return copy;
}

BridgeStatus stop_primary() {
  SessionState& state = session_state();
  PrimaryCopy copy;
  {
    std::lock_guard lock(state.lock);
    if (state.context) {
      // A start with unknown outcome was waiting to be adopted; after a stop such a runtime must
      // be discarded instead.
      if (state.context->pending == PendingPrimaryAction::kAdopt) state.context->pending = PendingPrimaryAction::kDiscard;
      if (state.context->primary) copy = PrimaryCopy{state.context->client, state.context->generation, state.context->primary};
    }
  }
  // With a known lease the stop goes straight to the service. Only without one is the session
  // maintained first, which may bring up a primary to stop.
  if (!copy.lease) {
    VX_ASSIGN_OR_RETURN(copy, maintained_primary());
  }
  BridgeStatus result = stop_lease(*copy.client, copy.generation, *copy.lease);
  if (!result.ok() && result.error().code == RizavErrorCode::kStaleLease) {
    // Only a service that restarted meanwhile has another lease to stop; in
    // the same generation the lease stays stale.
    PrimaryCopy again;
    auto maintained = maintain_session(false, [&](SessionContext& context) -> BridgeStatus {
      again = PrimaryCopy{context.client, context.generation, context.primary};
      return {};
    });
    if (!maintained.ok()) return std::move(maintained).error();
    if (!maintained.value()) return not_running("no VPN runtime is running");
    // The same generation means the same lease would be sent again, so the first stale-lease error
    // is returned.
    if (again.generation == copy.generation) return result;
    if (!again.lease) return not_running("no VPN runtime is running");
    // Tried once more at most; a second stale lease goes back to the caller.
    return stop_lease(*again.client, again.generation, *again.lease);
  }
  return result;
}

}  // namespace

// Chooses a plan under the slot mutex and carries it out after releasing it. An idle slot is
// blocked for the duration of the stop. A stop that finds the slot already kBlocked keeps the
// default plan and stops the primary without owning the slot.
BridgeStatus stop_vpn() {
  PrimaryStartSlot& slot = start_slot();
  enum class Plan { kCancel, kStartPending, kStopPrimary } plan = Plan::kStopPrimary;
  bool blocked_here = false;
  std::optional<ServiceClient> client;
  std::string token;
  {
    std::lock_guard lock(slot.mutex);
    if (slot.state == PrimaryStartSlot::State::kIdle) {
      slot.state = PrimaryStartSlot::State::kBlocked;
      blocked_here = true;
    } else if (slot.state == PrimaryStartSlot::State::kStarting) {
      slot.cancel_requested = true;
      // Token and client are copied out because the start may clear its own as soon as the mutex
      // is free.
      if (slot.dispatched && slot.start_token && slot.client) {
        plan = Plan::kCancel;
        client = slot.client;
        token = *slot.start_token;
      } else {
        // Nothing has been sent yet, so the flag suffices: the start sees it at its next check and
        // gives up. This stop returns success without waiting for that.
        plan = Plan::kStartPending;
      }
    }
  }
  BridgeStatus result;
  if (plan == Plan::kCancel) {
    auto cancelled = client->cancel_start(token);
    if (!cancelled.ok()) result = service_error_code(std::move(cancelled).error());
  } else if (plan == Plan::kStopPrimary) {
    result = stop_primary();
  }
  // Only the stop that set kBlocked may lift it; otherwise a second stop finishing early would let
  // a start in while the first is still working.
  if (blocked_here) {
    std::lock_guard lock(slot.mutex);
    if (slot.state == PrimaryStartSlot::State::kBlocked) slot.state = PrimaryStartSlot::State::kIdle;
  }
  return result;
}

// The stop of `vezeruv_stop`, with every connect retry on the exit thread
// ending at the exit's deadline, and none for an endpoint that is absent: a
// program closed with no service running ends at once (NOT_RUNNING), not
// after the pipe client's connect window. A process that holds no lease
// still asks a service that answers, which may run a primary of this user
// that a claim hands over.
BridgeStatus stop_vpn_for_exit(std::chrono::steady_clock::time_point deadline) {
  // Has to stay alive until the stop returns, since the bound applies to the connects made during
  // that call.
  runtime::ConnectDeadline bound(deadline, true);
  return stop_vpn();
}

BridgeResult<bool> is_vpn_running() {
  SessionState& state = session_state();
  // Repeats until the answer belongs to the current state. If the primary is replaced while the
  // status query runs, the reply describes the old one and is thrown away; an error or a missing
  // lease ends the loop.
  for (;;) {
    PrimaryCopy copy;
    auto maintained = maintain_session(false, [&](SessionContext& context) -> BridgeStatus {
      copy = PrimaryCopy{context.client, context.generation, context.primary};
      return {};
    });
    if (!maintained.ok()) return std::move(maintained).error();
    if (!maintained.value() || !copy.lease) return false;
    auto status = copy.client->status(*copy.lease);
    if (!status.ok()) return service_error_code(std::move(status).error());
    std::lock_guard lock(state.lock);
    // All three must match, as in the stop: the same lease under another session or generation is
    // not taken as the same runtime.
    if (state.context && state.context->generation == copy.generation &&
        state.context->client.client_session() == copy.client->client_session() && state.context->primary == copy.lease) {
      return status->running;
    }
  }
}

}  // namespace vx::bridge
