/*
 * Lets a host program drive network runtimes through plain C calls, in two groups: one primary VPN
 * runtime that needs no handle, and further runtimes named by a 64-bit handle that their start
 * call writes. Output parameters other than status are required; a null one is answered with an
 * invalid argument error. The noexcept entries end the process on a fault, while the handle and
 * text entries turn it into an internal error message.
 */
#pragma once
// The flat C entries of the network runtime bridge. Text arguments are a
// UTF-8 pointer and a byte length; the return value is null on success or an
// error message (a native string, released with native_string_free); the
// status out-parameter (may be null) receives the RizavErrorCode.

#include <cstddef>
#include <cstdint>

extern "C" {

char* vezeruv_ensure_service(std::uint32_t* status);

// Any nonzero system_proxy counts as true. The correlation may be null, and text that is not a
// UUID in its 36-character standard form is dropped without an error.
char* vezeruv_start_vpn(const char* config, std::size_t config_len, std::int32_t system_proxy,
                        const char* correlation, std::size_t correlation_len, std::uint32_t* status) noexcept;
char* vezeruv_start(const char* config, std::size_t config_len, std::uint32_t* status) noexcept;
// A null or empty identity reloads without a condition; other text must parse as an expected
// runtime identity or nothing is reloaded.
char* vezeruv_reload_vpn(const char* config, std::size_t config_len, std::int32_t system_proxy,
                         const char* correlation, std::size_t correlation_len, const char* identity,
                         std::size_t identity_len, std::uint32_t* status) noexcept;
char* vezeruv_reload(const char* config, std::size_t config_len, std::uint32_t* status) noexcept;
char* vezeruv_stop(std::uint32_t* status) noexcept;
char* vezeruv_is_running(std::int32_t* running, std::uint32_t* status) noexcept;
bool vezeruv_finish_exit(std::uint32_t remaining_ms);

// The handle is set to 0 before the configuration is read, so it stays 0 when the start fails.
char* vezeruv_start_runtime(const char* config, std::size_t config_len, std::uint64_t* handle, std::uint32_t* status);
char* vezeruv_reload_runtime(std::uint64_t handle, const char* config, std::size_t config_len, std::uint32_t* status);
char* vezeruv_stop_runtime(std::uint64_t handle, std::uint32_t* status);
char* vezeruv_is_runtime_running(std::uint64_t handle, std::int32_t* running, std::uint32_t* status);
char* vezeruv_validate_config(const char* config, std::size_t config_len, std::uint32_t* status);

// On success the result is a native string the caller releases like an error message; after a
// failure it is null.
char* vezeruv_get_status(char** result, std::uint32_t* status);
char* vezeruv_get_traffic_stats(char** result, std::uint32_t* status);
char* vezeruv_drain_user_traffic(char** result, std::uint32_t* status);
char* vezeruv_get_connectivity_status(char** result, std::uint32_t* status);
char* vezeruv_get_last_error(char** result, std::uint32_t* status);
char* vezeruv_get_browser_proxy(char** result, std::uint32_t* status);
char* vezeruv_get_proxy_webview_proxy(const char* outbound, std::size_t outbound_len, const char* identity,
                                      std::size_t identity_len, char** result, std::uint32_t* status);
char* vezeruv_get_session_bypass_targets(char** result, std::uint32_t* status);
char* vezeruv_add_session_bypass_targets(const char* targets, std::size_t targets_len, std::int32_t* applied,
                                         std::uint32_t* status);
char* vezeruv_clear_session_bypass_targets(std::int32_t* cleared, std::uint32_t* status);

}
