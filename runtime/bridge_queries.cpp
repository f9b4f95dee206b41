// Runtimes addressed by handle, the configuration check, and the queries.

#include <atomic>
#include <limits>
#include <nlohmann/json.hpp>

#include "common/crypto.h"
#include "common/json_dispose.h"
#include "common/json_reader.h"
#include "net/egress/route_state.h"
#include "runtime/bridge_runtime.h"
#include "runtime/bridge_session.h"

namespace vx::bridge {

using nlohmann::ordered_json;
using runtime::IpcErrorCode;
using runtime::RuntimeLease;
using runtime::ServiceClient;
using runtime::ServiceError;

namespace {

constexpr std::string_view kUnknownHandleText = "no runtime is running under this handle";
constexpr std::string_view kUnknownReloadHandleText = "cannot reload: no runtime is running under this handle";
constexpr std::string_view kNoSessionStopText = "no desktop service session; the runtime is not running";
constexpr std::string_view kSessionChangedText = "the desktop service session changed while the runtime started";
constexpr std::string_view kHandleExhaustedText = "runtime handles are exhausted";

std::atomic<std::uint64_t> g_next_handle{1};

std::optional<std::uint64_t> take_handle() {
  std::uint64_t current = g_next_handle.load();
  do {
    if (current == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  } while (!g_next_handle.compare_exchange_weak(current, current + 1));
  return current;
}

struct Snapshot {
  std::optional<ServiceClient> client;
  std::uint64_t generation = 0;
  std::optional<RuntimeLease> lease;
};

bool unchanged(const SessionState& state, const Snapshot& snapshot) {
  return state.context && state.context->generation == snapshot.generation &&
         state.context->client.client_session() == snapshot.client->client_session();
}

// Maintains the session and looks `handle` up; false: no session.
BridgeResult<bool> resolve_handle(bool installation_allowed, std::uint64_t handle, Snapshot& snapshot,
                                  std::string_view unknown_text) {
  return maintain_session(installation_allowed, [&](SessionContext& context) -> BridgeStatus {
    auto found = context.runtimes.find(handle);
    if (found == context.runtimes.end()) return make_bridge_error(unknown_text, RizavErrorCode::kNotRunning);
    snapshot = Snapshot{context.client, context.generation, found->second};
    return {};
  });
}

BridgeResult<Snapshot> acquire_session(bool installation_allowed) {
  Snapshot snapshot;
  auto maintained = maintain_session(installation_allowed, [&](SessionContext& context) -> BridgeStatus {
    snapshot = Snapshot{context.client, context.generation, context.primary};
    return {};
  });
  if (!maintained.ok()) return std::move(maintained).error();
  if (!maintained.value()) return make_bridge_error(kNoContextText, RizavErrorCode::kServiceUnavailable);
  return snapshot;
}

BridgeResult<RuntimeLease> independent_start(const ServiceClient& client, const std::string& yaml) {
  VX_TRY(require_service_capability(client, "independent_start_recovery"));
  VX_ASSIGN_OR_RETURN(const std::string token, make_start_token());
  auto reply = client.exchange(runtime::request::Start{yaml, runtime::StartMode::kIndependent, false, {}, token});
  std::optional<ServiceError> first;
  if (reply.ok()) {
    if (auto* started = std::get_if<runtime::kResultStarted>(&reply.value())) return started->lease;
    if (std::holds_alternative<runtime::response::StartCancelled>(reply.value())) {
      return service_error_code(ServiceError::of(ServiceError::Kind::kStartCancelledByService));
    }
    first = ServiceError::of(ServiceError::Kind::kUnexpectedResponse);
  } else {
    if (reply.error().kind == ServiceError::Kind::kServiceReported) return service_error_code(std::move(reply).error());
    first = std::move(reply).error();
  }
  auto cancel_note = [&]() {
    auto cancelled = client.cancel_start(token);
    if (!cancelled.ok()) return "cancel failed: " + cancelled.error().message();
    return "cancel requested: " + std::string(runtime::cancel_start_outcome_display_name(cancelled.value()));
  };
  auto claim = runtime::accept_result<runtime::kResultStartClaim>(client.exchange(runtime::request::ClaimStart{token}));
  ServiceError unknown = ServiceError::of(ServiceError::Kind::kServiceUnavailable);
  if (claim.ok()) {
    if (claim->state == runtime::StartClaimState::kRunning && claim->lease) return *claim->lease;
    unknown.text = first->message() + "; exact start is " +
                   std::string(runtime::start_claim_state_display_name(claim->state)) + "; " + cancel_note();
  } else {
    unknown.text = first->message() + "; exact start claim failed: " + claim.error().message() + "; " + cancel_note();
  }
  return service_error_code(std::move(unknown));
}

}  // namespace

void set_next_runtime_handle_for_testing(std::uint64_t value) { g_next_handle.store(value); }

BridgeResult<std::uint64_t> start_runtime(const std::string& configuration) {
  auto handle = take_handle();
  if (!handle) return make_bridge_error(kHandleExhaustedText, RizavErrorCode::kInternal);
  VX_ASSIGN_OR_RETURN(Snapshot snapshot, acquire_session(true));
  VX_ASSIGN_OR_RETURN(RuntimeLease lease, independent_start(*snapshot.client, configuration));
  SessionState& state = session_state();
  {
    std::lock_guard lock(state.lock);
    if (unchanged(state, snapshot)) {
      state.context->runtimes[*handle] = lease;
      return *handle;
    }
  }
  auto stopped = snapshot.client->stop(lease);
  if (!stopped.ok() && !is_service_reported(stopped.error(), IpcErrorCode::kNotRunning) &&
      !is_service_reported(stopped.error(), IpcErrorCode::kStaleLease)) {
    return service_error_code(std::move(stopped).error());
  }
  return make_bridge_error(kSessionChangedText, RizavErrorCode::kServiceUnavailable);
}

BridgeStatus reload_runtime(std::uint64_t handle, const std::string& configuration) {
  Snapshot snapshot;
  auto resolved = resolve_handle(true, handle, snapshot, kUnknownReloadHandleText);
  if (!resolved.ok()) return std::move(resolved).error();
  if (!resolved.value()) return make_bridge_error(kNoContextText, RizavErrorCode::kServiceUnavailable);
  return reload_exchange(*snapshot.client, *snapshot.lease, configuration, false, {}, std::nullopt, std::nullopt);
}

BridgeStatus stop_runtime(std::uint64_t handle) {
  Snapshot snapshot;
  auto resolved = resolve_handle(false, handle, snapshot, kUnknownHandleText);
  if (!resolved.ok()) return std::move(resolved).error();
  if (!resolved.value()) return make_bridge_error(kNoSessionStopText, RizavErrorCode::kNotRunning);
  auto stopped = snapshot.client->stop(*snapshot.lease);
  if (!stopped.ok() && !is_service_reported(stopped.error(), IpcErrorCode::kNotRunning)) {
    return service_error_code(std::move(stopped).error());
  }
  SessionState& state = session_state();
  std::lock_guard lock(state.lock);
  if (state.context) {
    auto found = state.context->runtimes.find(handle);
    if (found != state.context->runtimes.end() && found->second == *snapshot.lease) state.context->runtimes.erase(found);
  }
  return {};
}

BridgeResult<bool> is_runtime_running(std::uint64_t handle) {
  SessionState& state = session_state();
  for (;;) {
    Snapshot snapshot;
    auto resolved = resolve_handle(false, handle, snapshot, kUnknownHandleText);
    if (!resolved.ok()) return std::move(resolved).error();
    if (!resolved.value()) return false;
    auto status = snapshot.client->status(*snapshot.lease);
    if (!status.ok()) return service_error_code(std::move(status).error());
    std::lock_guard lock(state.lock);
    if (unchanged(state, snapshot)) {
      auto found = state.context->runtimes.find(handle);
      if (found != state.context->runtimes.end() && found->second == *snapshot.lease) return status->running;
    }
  }
}

BridgeStatus validate_config(const std::string& configuration) {
  VX_ASSIGN_OR_RETURN(Snapshot snapshot, acquire_session(true));
  auto reply = runtime::accept_result<runtime::kResultValidated>(
      snapshot.client->exchange(runtime::request::ValidateConfig{configuration}));
  if (!reply.ok()) return service_error_code(std::move(reply).error());
  return {};
}

// ---------------------------------------------------------------------------
// Queries of the primary runtime.

namespace {

ordered_json optional_text(const std::optional<std::string>& text) { return text ? ordered_json(*text) : ordered_json(nullptr); }

std::optional<std::string> stored_failure_text() {
  auto text = egress::load_last_failure_text();
  if (text && text->empty()) return std::nullopt;
  return text;
}

ordered_json ports_json(const runtime::ProxyPortPair& ports) {
  ordered_json value;
  value["http"] = ports.http;
  value["socks5"] = ports.socks5;
  value["directHttp"] = ports.direct_http ? ordered_json(*ports.direct_http) : ordered_json(nullptr);
  return value;
}

std::string build_status_document(const std::optional<runtime::StatusResponse>& status,
                                  const std::optional<std::string>& last_error, const ServiceClient* client) {
  ordered_json doc;
  doc["running"] = status ? status->running : false;
  if (status && status->desktop_proxy) {
    doc["desktopProxy"] = {{"ports", ports_json(status->desktop_proxy->ports)},
                           {"fallbackIndex", status->desktop_proxy->fallback_index},
                           {"systemProxyActive", status->desktop_proxy->system_proxy_active}};
  } else {
    doc["desktopProxy"] = nullptr;
  }
  if (status && status->selection) {
    ordered_json groups = ordered_json::object();
    for (const auto& [name, group] : status->selection->groups) {
      groups[name] = {{"members", group.members}, {"selected", optional_text(group.selected)}};
    }
    doc["selection"] = {{"identity",
                         {{"instance_id", status->selection->identity.instance_id},
                          {"configuration_revision", status->selection->identity.configuration_revision}}},
                        {"groups", groups}};
  } else {
    doc["selection"] = nullptr;
  }
  if (status && status->direct_egress) {
    doc["directEgress"] = {{"generation", status->direct_egress->generation},
                           {"interfaceIndex", status->direct_egress->interface_index},
                           {"resolverPort", status->direct_egress->resolver_port}};
  } else {
    doc["directEgress"] = nullptr;
  }
  if (status && status->recovery) {
    doc["recovery"] = {{"phase", runtime::recovery_phase_words().word(static_cast<std::size_t>(status->recovery->phase))},
                       {"generation", status->recovery->generation},
                       {"reason", status->recovery->reason},
                       {"attempt", status->recovery->attempt},
                       {"error", optional_text(status->recovery->error)}};
  } else {
    doc["recovery"] = nullptr;
  }
  doc["lastError"] = optional_text(last_error);
  doc["serviceEndpoint"] = client ? ordered_json(client->endpoint()) : ordered_json(nullptr);
  // The endpoint comes from the environment, whose bytes need not be UTF-8.
  return doc.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// The common shape: maintain without installation, the default without a
// primary lease, else one request with the lease. The default is taken once
// the session is up to date: the maintenance may clear the last failure text.
template <typename Fallback, typename Build>
BridgeResult<std::string> primary_query(Fallback fallback, Build build) {
  VX_ASSIGN_OR_RETURN(Snapshot snapshot, acquire_session(false));
  if (!snapshot.lease) return fallback();
  return build(*snapshot.client, *snapshot.lease);
}

auto fixed_text(std::string_view text) {
  return [text] { return std::string(text); };
}

// The text `write` gives; a write that fails (memory run out) is INTERNAL,
// `context` and the writer's text.
template <typename Write>
BridgeResult<std::string> encode_text(std::string_view context, Write&& write) {
  try {
    return write();
  } catch (const std::exception& error) {
    return make_bridge_error(std::string(context) + error.what(), RizavErrorCode::kInternal);
  }
}

// A document `build` fills, written compactly, as encode_text. The tree is
// held so that its teardown asks for no memory.
template <typename Build>
BridgeResult<std::string> encode_document(std::string_view context, Build&& build) {
  return encode_text(context, [&] {
    json::Holder<ordered_json> doc;
    build(*doc);
    return doc->dump();
  });
}

}  // namespace

BridgeResult<std::string> status_document() {
  SessionState& state = session_state();
  for (;;) {
    Snapshot snapshot;
    auto maintained = maintain_session(false, [&](SessionContext& context) -> BridgeStatus {
      snapshot = Snapshot{context.client, context.generation, context.primary};
      return {};
    });
    if (!maintained.ok()) return std::move(maintained).error();
    if (!maintained.value()) return build_status_document(std::nullopt, std::nullopt, nullptr);
    std::optional<runtime::StatusResponse> status;
    std::optional<std::string> service_text;
    if (snapshot.lease) {
      auto reply = snapshot.client->status(*snapshot.lease);
      if (!reply.ok()) return service_error_code(std::move(reply).error());
      status = std::move(reply).value();
      auto last = snapshot.client->last_error(*snapshot.lease);
      if (!last.ok()) return service_error_code(std::move(last).error());
      service_text = last->text;
    }
    std::lock_guard lock(state.lock);
    if (!unchanged(state, snapshot) || state.context->primary != snapshot.lease) continue;
    publish_route_from(status ? status->direct_egress : std::nullopt);
    std::optional<std::string> last_error = service_text ? service_text : stored_failure_text();
    return build_status_document(status, last_error, &*snapshot.client);
  }
}

BridgeResult<std::string> traffic_document() {
  return primary_query(fixed_text("{\"up\":0,\"down\":0,\"upload_total\":0,\"download_total\":0}"),
                       [](const ServiceClient& client, const RuntimeLease& lease) -> BridgeResult<std::string> {
                         auto reply = runtime::accept_result<runtime::kResultTraffic>(
                             client.exchange(runtime::request::TrafficSnapshot{lease}));
                         if (!reply.ok()) return service_error_code(std::move(reply).error());
                         return encode_document("encode traffic snapshot: ", [&](ordered_json& doc) {
                           doc["up"] = reply->up;
                           doc["down"] = reply->down;
                           doc["upload_total"] = reply->upload_total;
                           doc["download_total"] = reply->download_total;
                         });
                       });
}

BridgeResult<std::string> drain_user_traffic() {
  return primary_query(fixed_text("[]"), [](const ServiceClient& client, const RuntimeLease& lease) -> BridgeResult<std::string> {
    auto reply = runtime::accept_result<runtime::kResultUserTraffic>(
        client.exchange(runtime::request::DrainUserTraffic{lease}));
    if (!reply.ok()) return service_error_code(std::move(reply).error());
    return std::move(reply->json);
  });
}

BridgeResult<std::string> connectivity_document() {
  auto write = [](const runtime::ConnectivityResponse& c) {
    return encode_document("encode connectivity: ", [&](ordered_json& doc) {
      doc["present"] = c.present;
      doc["state"] = c.state;
      doc["url"] = c.url;
      doc["status_code"] = c.status_code ? ordered_json(*c.status_code) : ordered_json(nullptr);
      doc["latency_ms"] = c.latency_ms ? ordered_json(*c.latency_ms) : ordered_json(nullptr);
      doc["last_checked_at"] = c.last_checked_at ? ordered_json(*c.last_checked_at) : ordered_json(nullptr);
      doc["last_error"] = optional_text(c.last_error);
      doc["consecutive_failures"] = c.consecutive_failures;
    });
  };
  auto defaults = [&write] {
    runtime::ConnectivityResponse none;
    none.state = "unknown";
    return write(none);
  };
  return primary_query(defaults, [&](const ServiceClient& client, const RuntimeLease& lease) -> BridgeResult<std::string> {
    auto reply = runtime::accept_result<runtime::kResultConnectivity>(
        client.exchange(runtime::request::ConnectivityStatus{lease}));
    if (!reply.ok()) return service_error_code(std::move(reply).error());
    return write(reply.value());
  });
}

BridgeResult<std::string> last_error_text() {
  return primary_query([] { return stored_failure_text().value_or(""); },
                       [](const ServiceClient& client, const RuntimeLease& lease) -> BridgeResult<std::string> {
                         auto reply = client.last_error(lease);
                         if (!reply.ok()) return service_error_code(std::move(reply).error());
                         if (reply->text && !reply->text->empty()) return *reply->text;
                         return stored_failure_text().value_or("");
                       });
}

BridgeResult<std::string> browser_proxy() {
  SessionState& state = session_state();
  Snapshot snapshot;
  {
    std::lock_guard lock(state.lock);
    if (!state.context || !state.context->primary) return std::string("null");
    snapshot = Snapshot{state.context->client, state.context->generation, state.context->primary};
  }
  const auto deadline = runtime::PipeClock::now() + runtime::PipeTiming{}.short_deadline;
  if (!snapshot.client->expected_service_digest()) {
    auto hello = snapshot.client->exchange_hello_until(deadline);
    if (!hello.ok()) return service_error_code(std::move(hello).error());
  }
  auto envelope = snapshot.client->prepare_request(runtime::request::BrowserProxy{*snapshot.lease});
  if (!envelope.ok()) return service_error_code(std::move(envelope).error());
  auto reply = runtime::accept_result<runtime::kResultBrowserProxy>(
      runtime::pipe_exchange_with_diagnostics_deadline(snapshot.client->endpoint(), envelope.value(), deadline));
  if (!reply.ok()) return service_error_code(std::move(reply).error());
  return std::move(reply->json);
}

BridgeResult<std::string> proxy_webview_proxy(const std::string& outbound,
                                              const std::optional<runtime::RuntimeIdentityWire>& identity) {
  if (!identity) return invalid_argument_error("expected runtime identity is required");
  SessionState& state = session_state();
  Snapshot snapshot;
  {
    std::unique_lock lock(state.lock, std::try_to_lock);
    if (!lock.owns_lock()) return make_bridge_error("proxy_webview_control_busy", RizavErrorCode::kServiceUnavailable);
    if (!state.context || !state.context->primary) return std::string("null");
    snapshot = Snapshot{state.context->client, state.context->generation, state.context->primary};
  }
  auto reply = snapshot.client->query_proxy_web_view_proxy(*snapshot.lease, outbound, *identity);
  if (!reply.ok()) return service_error_code(std::move(reply).error());
  return std::move(reply).value();
}

BridgeResult<std::string> session_bypass_targets() {
  return primary_query(fixed_text("{\"version\":0,\"domains\":[],\"ips\":[]}"),
                       [](const ServiceClient& client, const RuntimeLease& lease) -> BridgeResult<std::string> {
                         auto reply = runtime::accept_result<runtime::kResultSessionBypassSnapshot>(
                             client.exchange(runtime::request::SessionBypassSnapshot{lease}));
                         if (!reply.ok()) return service_error_code(std::move(reply).error());
                         // The lists are written as the request writer writes its own.
                         return encode_text("encode session bypass snapshot: ", [&] {
                           std::string doc = "{\"version\":" + std::to_string(reply->version);
                           runtime::write_string_list_field("domains", reply->domains, doc);
                           runtime::write_string_list_field("ips", reply->ips, doc);
                           doc.push_back('}');
                           return doc;
                         });
                       });
}

BridgeResult<bool> add_session_bypass_targets(std::string_view targets_json) {
  std::vector<std::string> targets;
  json::JsonReader reader(targets_json);
  if (!reader.begin_array()) return invalid_argument_error("bypass targets must be a JSON array of texts");
  while (reader.next_element()) {
    std::string target;
    if (!reader.read_string(target)) return invalid_argument_error("bypass targets must be a JSON array of texts");
    targets.push_back(std::move(target));
  }
  if (reader.failed() || !reader.finish()) return invalid_argument_error("bypass targets must be a JSON array of texts");
  VX_ASSIGN_OR_RETURN(Snapshot snapshot, acquire_session(true));
  if (!snapshot.lease) return false;
  auto reply = runtime::accept_result<runtime::kResultSessionBypassApplied>(
      snapshot.client->exchange(runtime::request::AddSessionBypassTargets{*snapshot.lease, std::move(targets)}));
  if (!reply.ok()) return service_error_code(std::move(reply).error());
  return reply->applied;
}

BridgeResult<bool> clear_session_bypass_targets() {
  VX_ASSIGN_OR_RETURN(Snapshot snapshot, acquire_session(true));
  if (!snapshot.lease) return false;
  auto reply = runtime::accept_result<runtime::kResultSessionBypassCleared>(
      snapshot.client->exchange(runtime::request::ClearSessionBypassTargets{*snapshot.lease}));
  if (!reply.ok()) return service_error_code(std::move(reply).error());
  return reply->cleared;
}

}  // namespace vx::bridge
