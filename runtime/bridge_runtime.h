#pragma once
// The bridge's runtime operations behind its C entries: the primary runtime
// (start, reload, stop, running query), runtimes addressed by handle, and the
// queries. Each returns a value or a BridgeError; the entries only convert.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/bridge_error.h"
#include "runtime/protocol.h"
#include "runtime/service_client.h"

namespace vx::bridge {

// Only a canonical lowercase hyphenated non-nil UUID counts; anything else is
// no correlation id and no error.
std::optional<runtime::Uuid> correlation_id_from(std::string_view text);
// Empty: none. Otherwise an object or a two-element array of UUID texts.
BridgeResult<std::optional<runtime::RuntimeIdentityWire>> parse_expected_runtime_identity(std::string_view text);

// The reload request for `lease` and what follows it: a failure before the
// request is sent is returned as it is; an unknown outcome stops the runtime
// (ROLLBACK_FAILED). The primary and the handle runtimes both reload through it.
BridgeStatus reload_exchange(const runtime::ServiceClient& client, const runtime::RuntimeLease& lease,
                             const std::string& yaml, bool system_proxy,
                             const std::vector<runtime::ProxyPortPair>& candidates,
                             std::optional<runtime::Uuid> correlation,
                             const std::optional<runtime::RuntimeIdentityWire>& identity);

BridgeStatus start_vpn(const std::string& configuration, bool system_proxy, std::string_view correlation);
BridgeStatus reload_vpn(const std::string& configuration, bool system_proxy, std::string_view correlation,
                        const std::optional<runtime::RuntimeIdentityWire>& identity);
BridgeStatus stop_vpn();
// The stop of the host's exit: stop_vpn with its connect retries ending at
// `deadline`, and an absent endpoint answered at once (NOT_RUNNING).
BridgeStatus stop_vpn_for_exit(std::chrono::steady_clock::time_point deadline);
BridgeResult<bool> is_vpn_running();

BridgeResult<std::uint64_t> start_runtime(const std::string& configuration);
BridgeStatus reload_runtime(std::uint64_t handle, const std::string& configuration);
BridgeStatus stop_runtime(std::uint64_t handle);
BridgeResult<bool> is_runtime_running(std::uint64_t handle);
BridgeStatus validate_config(const std::string& configuration);

BridgeResult<std::string> status_document();
BridgeResult<std::string> traffic_document();
BridgeResult<std::string> drain_user_traffic();
BridgeResult<std::string> connectivity_document();
BridgeResult<std::string> last_error_text();
BridgeResult<std::string> browser_proxy();
BridgeResult<std::string> proxy_webview_proxy(const std::string& outbound,
                                              const std::optional<runtime::RuntimeIdentityWire>& identity);
BridgeResult<std::string> session_bypass_targets();
BridgeResult<bool> add_session_bypass_targets(std::string_view targets_json);
BridgeResult<bool> clear_session_bypass_targets();

// Tests: the next handle the counter issues.
void set_next_runtime_handle_for_testing(std::uint64_t value);

}  // namespace vx::bridge
