#pragma once
// The bridge's runtime operations behind its C entries: the primary runtime
// (start, reload, stop, running query), runtimes addressed by handle, and the
// queries. Each returns a value or a BridgeError; the entries only convert.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/bridge_error.h"
#include "runtime/protocol.h"

namespace vx::bridge {

// Only a canonical lowercase hyphenated non-nil UUID counts; anything else is
// no correlation id and no error.
std::optional<runtime::Uuid> correlation_id_from(std::string_view text);
// Empty: none. Otherwise an object or a two-element array of UUID texts.
BridgeResult<std::optional<runtime::RuntimeIdentityWire>> parse_expected_runtime_identity(std::string_view text);

BridgeStatus start_vpn(const std::string& configuration, bool system_proxy, std::string_view correlation);
BridgeStatus reload_vpn(const std::string& configuration, bool system_proxy, std::string_view correlation,
                        const std::optional<runtime::RuntimeIdentityWire>& identity);
BridgeStatus stop_vpn();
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
