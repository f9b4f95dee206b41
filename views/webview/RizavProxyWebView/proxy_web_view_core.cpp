/*
 * Decides whether a page's proxy route may be used and, if not, says why. A query turns the route
 * into an identity document, hands it to the bridge with the outbound, and classifies the outcome:
 * a classified result carries an endpoint only when the answer equals the route asked for,
 * otherwise a reason code that the record spells out by name. PostProxyQuery runs a query step on
 * a worker and returns its result through a dispatcher. The admission's flags, guarded by its
 * mutex, decide at each step whether the query is still current, so the caller must mark it
 * pending and running before posting.
 */
#include "views/webview/RizavProxyWebView/proxy_web_view_core.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "common/ffi.h"
#include "common/json_reader.h"
#include "common/native_string.h"
#include "common/os_error.h"
#include "platform/webview/engine_errors.h"
#include "runtime/bridge.h"

namespace vx::views::webview::ProxyWebViewCore {

namespace {

constexpr std::string_view kBusyMessage = "proxy_webview_control_busy";
constexpr std::int32_t kServiceUnavailable = 11;

ProxyQueryResult failed(std::int32_t reason, std::int32_t ffi_code = 0) { return ProxyQueryResult{std::nullopt, reason, ffi_code, 0}; }

}  // namespace

bool ProxyRoute::IsValid() const {
  // The host is compared as text, so "localhost" is refused although it usually names the same
  // machine.
  return !proxyId.empty() && host == "127.0.0.1" && port >= 1 && port <= 65535 && !outbound.empty() &&
         !instanceId.empty() && !configurationRevision.empty();
}

// Equality alone is not enough: two default routes are equal, yet neither is valid, so they do not
// match.
bool ProxyRoute::Matches(const ProxyRoute& endpoint) const { return IsValid() && *this == endpoint; }

std::string ProxyRoute::BrowserArguments() const {
  if (!IsValid()) return {};
  // Chromium lets loopback addresses bypass a proxy by default; <-loopback> removes that
  // exception. QUIC runs over UDP, which an HTTP proxy does not carry, so it is turned off.
  return "--proxy-server=http://127.0.0.1:" + std::to_string(port) + " --proxy-bypass-list=<-loopback> --disable-quic";
}

ProxyRoute EffectiveProxyRoute(bool enabled, const ProxyRoute& route) {
  return enabled && route.IsValid() ? route : ProxyRoute{};
}

std::string_view reason_name(std::int32_t reason) {
  static constexpr std::string_view kNames[] = {"none",          "ffi_error",       "control_busy",   "empty_output",
                                                "not_ready",     "invalid_json",    "invalid_fields", "invalid_port",
                                                "endpoint_mismatch", "query_exception", "health_rejected",
                                                "queue_rejected", "deadline",       "initialization_failed"};
  // Keeps the index inside kNames. The 13 is the last reason's number, so a new reason needs a new
  // name at the same position and a higher limit here.
  if (reason < 0 || reason > 13) return "query_exception";
  return kNames[reason];
}

// The replace handler puts a substitute character in place of invalid UTF-8, where dump would
// otherwise throw.
std::string ExpectedIdentityDocument(const ProxyRoute& route) {
  // nlohmann's plain object keeps its members sorted by name.
  return nlohmann::json{{"instance_id", route.instanceId}, {"configuration_revision", route.configurationRevision}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

ProxyQueryResult ClassifyProxyAnswer(const ProxyRoute& asked, const char* message, std::int32_t status,
                                     std::optional<std::string_view> answer) {
  // Either sign is a failure: a message with status 0 still ends here, as does status 7 without a
  // message.
  if (message != nullptr || status != 0) {
    bool busy = status == kServiceUnavailable && message != nullptr && std::string_view(message) == kBusyMessage;
    return failed(busy ? kControlBusy : kFfiError, status);
  }
  if (!answer) return failed(kEmptyOutput);
  // The one reader: as deep as the module channel carries, a number taken as
  // a double (past its range an infinity, which the port check refuses).
  auto parsed = json::parse_json_document(*answer);
  if (!parsed.ok()) return failed(kInvalidJson);
  const nlohmann::ordered_json& value = parsed.value();
  if (value.is_null()) return failed(kNotReady);
  if (!value.is_object()) return failed(kInvalidFields);
  auto identity = value.find("identity");
  if (identity == value.end()) return failed(kInvalidFields);
  auto port = value.find("port");
  if (port == value.end() || !port->is_number()) return failed(kInvalidFields);
  double number = port->get<double>();
  // 7890.0 passes and 7890.5 does not. After this check the cast to an unsigned integer further
  // down cannot overflow or drop a fraction. It also runs before the text fields are read, so port
  // 0 with an incomplete identity reports kInvalidPort.
  if (!std::isfinite(number) || std::trunc(number) != number || number < 1 || number > 65535) return failed(kInvalidPort);
  auto text = [&](const nlohmann::ordered_json& object, const char* name) -> std::optional<std::string> {
    auto found = object.find(name);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
  };
  auto id = text(value, "id");
  auto host = text(value, "host");
  auto outbound = text(value, "outbound");
  if (!id || !host || !outbound || !identity->is_object()) return failed(kInvalidFields);
  auto instance = text(*identity, "instanceId");
  auto revision = text(*identity, "configurationRevision");
  if (!instance || !revision) return failed(kInvalidFields);
  ProxyRoute answered{*id, *host, static_cast<std::uint32_t>(number), *outbound, *instance, *revision};
  if (!asked.Matches(answered)) return failed(kEndpointMismatch);
  return ProxyQueryResult{answered, kNone, 0, 0};
}

ProxyQueryResult queryProxyEndpoint(const ProxyRoute& route, ProxyBridgeCall call) {
  if (call == nullptr) call = &vezeruv_get_proxy_webview_proxy;
  const std::string identity = ExpectedIdentityDocument(route);
  // Both released once whatever the reading meets, memory running out included.
  OwnedNativeString answer;
  std::uint32_t status = 0;
  // The bridge fills answer and status during this call, so both are read only afterwards. The
  // texts go with their lengths.
  const OwnedNativeString message(
      call(route.outbound.data(), route.outbound.size(), identity.data(), identity.size(), answer.out(), &status));
  const char* message_text = message.has_value() ? message.view().data() : nullptr;
  return ClassifyProxyAnswer(route, message_text, static_cast<std::int32_t>(status),
                             answer.has_value() ? std::optional<std::string_view>(answer.view()) : std::nullopt);
}

std::string makeProxyQueryRecord(const ProxyQueryResult& result, std::string_view stage, std::uint64_t query_id,
                                 std::uint64_t generation, std::int32_t revision) {
  nlohmann::json record{{"type", "proxy-query"},
                        {"stage", stage},
                        {"reason", reason_name(result.reason)},
                        {"queryId", std::to_string(query_id)},
                        {"generation", std::to_string(generation)},
                        {"revision", revision},
                        {"ffiCode", result.ffiCode},
                        {"nativeCode", result.nativeCode}};
  return record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool PostProxyQuery(const std::shared_ptr<ProxyQueryAdmission>& admission, ProxyQueryAdmission::Query query,
                    const std::function<bool(std::function<void()>)>& enqueue,
                    std::function<bool(std::function<void()>)> dispatcher,
                    std::function<ProxyQueryResult()> query_step,
                    std::function<void(ProxyQueryResult)> result_step) {
  auto task = [admission, query, dispatcher, query_step, result_step] {
    {
      std::lock_guard lock(admission->mutex);
      // A query that was cancelled or replaced while it sat in the queue ends here, before the
      // blocking step.
      if (!admission->running || !(admission->current == query)) return;
    }
    ProxyQueryResult result;
    try {
      // Runs without the mutex, so the owner can cancel or time out the query while the step
      // blocks.
      result = query_step();
    } catch (...) {
      // A platform error carries its code to the record.
      const auto number = os_error_number_of(std::current_exception());
      result = ProxyQueryResult{std::nullopt, kQueryException, 0,
                                number ? platform::webview::hresult_from_errno(*number) : 0};
    }
    bool deliver = false;
    {
      std::lock_guard lock(admission->mutex);
      // Compares the id alone: with the same id but a new generation, the run is still marked as
      // ended below, and only the delivery is withheld.
      if (!admission->pending || admission->current.id != query.id) return;
      deliver = admission->running && admission->current.generation == query.generation;
      admission->running = false;
    }
    if (!deliver) return;
    dispatcher([admission, query, result, result_step] {
      {
        std::lock_guard lock(admission->mutex);
        // Checked again because the query may have been cancelled or replaced between the worker's
        // hand-over and this call.
        if (!admission->pending || admission->running || !(admission->current == query)) return;
        admission->pending = false;
      }
      result_step(result);
    });
  };
  if (enqueue(std::move(task))) return true;
  {
    std::lock_guard lock(admission->mutex);
    // Only this query's own flags are cleared; those of a newer query stay as they are.
    if (admission->pending && admission->current == query) {
      admission->pending = false;
      admission->running = false;
    }
  }
  // Called on the posting thread before the function returns, with the mutex already released.
  result_step(ProxyQueryResult{std::nullopt, kQueueRejected, 0, 0});
  return false;
}

}  // namespace vx::views::webview::ProxyWebViewCore
