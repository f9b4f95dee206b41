// The C entries: argument reading, the status out-parameter and native
// strings around the bridge's operations.

#include "common/ffi.h"
#include "runtime/bridge.h"
#include "runtime/bridge_runtime.h"
#include "runtime/bridge_session.h"

namespace {

using vx::RizavErrorCode;
using vx::bridge::BridgeError;
using vx::bridge::BridgeResult;
using vx::bridge::BridgeStatus;

constexpr std::string_view kConfigurationLabel = "configuration";
constexpr std::string_view kMissingFlagPointer = "running flag pointer is missing";
constexpr std::string_view kMissingHandlePointer = "runtime handle pointer is missing";
constexpr std::string_view kMissingClearedPointer = "cleared flag pointer is missing";

// Turns an error into an entry's return value: the code goes to the status parameter and the
// message becomes a newly made native string that the caller must release.
char* fail(std::uint32_t* status, const BridgeError& error) {
  vx::ffi_set_status(status, error.code);
  return vx::ffi_into_c_string(error.message);
}

// Shared ending for operations that yield no value. The status is written on success too, so a
// code left over from an earlier call cannot be mistaken for this one's.
char* finish(std::uint32_t* status, const BridgeStatus& result) {
  if (!result.ok()) return fail(status, result.error());
  vx::ffi_set_status(status, RizavErrorCode::kNone);
  return nullptr;
}

// Copies the caller's bytes into an owned string, so the operation does not depend on the caller's
// buffer. Unreadable text becomes an invalid argument error; the label tells the reader which
// argument was meant.
BridgeResult<std::string> read_text(const char* data, std::size_t len, std::string_view label) {
  auto text = vx::ffi_read_utf8_arg(data, len, label);
  if (!text.ok()) return vx::bridge::invalid_argument_error(text.error().message);
  return std::move(text).value();
}

// Entries whose fault is reported: INTERNAL with the common fault text.
template <typename Body>
char* guarded(std::uint32_t* status, Body&& body) noexcept {
  // The fallback writes the status again, so a code set by the body before it faulted is replaced
  // by INTERNAL.
  return vx::ffi_guard(std::forward<Body>(body), [&]() -> char* {
    vx::ffi_set_status(status, RizavErrorCode::kInternal);
    return vx::ffi_into_c_string(vx::kEntryFaultMessage);
  });
}

// Common frame of the entries that return text. The operation is any callable yielding a
// BridgeResult of a string, so both plain bridge functions and lambdas that capture arguments fit.
template <typename Operation>
char* text_result(char** result, std::uint32_t* status, Operation&& operation) noexcept {
  return guarded(status, [&]() -> char* {
    // Checked before the operation runs: work whose answer could not be delivered is not started.
    // The pointer is then cleared, so a failed call leaves null there and not an old string.
    if (result == nullptr) return fail(status, vx::bridge::invalid_argument_error(vx::kMissingResultPointer));
    *result = nullptr;
    // The operation's text stays in this local until it is copied into a native string; the
    // caller's pointer does not refer to bridge memory.
    BridgeResult<std::string> text = operation();
    if (!text.ok()) return fail(status, text.error());
    *result = vx::ffi_into_c_string(text.value());
    vx::ffi_set_status(status, RizavErrorCode::kNone);
    return nullptr;
  });
}

}  // namespace

extern "C" {

char* vezeruv_ensure_service(std::uint32_t* status) {
  // Uses the guard directly instead of the shared helper because this entry has its own fault
  // message.
  return vx::ffi_guard([&]() -> char* { return finish(status, vx::bridge::ensure_service_ready()); },
                       [&]() -> char* {
                         vx::ffi_set_status(status, RizavErrorCode::kInternal);
                         return vx::ffi_into_c_string("desktop service check failed unexpectedly");
                       });
}

// The primary-runtime entries end the process on a fault (noexcept): their
// state would be unknown afterwards.
char* vezeruv_start_vpn(const char* config, std::size_t config_len, std::int32_t system_proxy, const char* correlation,
                        std::size_t correlation_len, std::uint32_t* status) noexcept {
  // Stays an empty view for a null pointer, whatever length came with it. The bytes are not
  // checked as UTF-8 here; the correlation parser later ignores anything that is not a UUID.
  std::string_view correlation_text;
  if (correlation != nullptr) correlation_text = std::string_view(correlation, correlation_len);
  // The configuration is read before the bridge is called, so unreadable text is refused without
  // touching the start slot or the service.
  auto text = read_text(config, config_len, kConfigurationLabel);
  if (!text.ok()) return fail(status, text.error());
  return finish(status, vx::bridge::start_vpn(text.value(), system_proxy != 0, correlation_text));
}

char* vezeruv_start(const char* config, std::size_t config_len, std::uint32_t* status) noexcept {
  // Same path as the VPN start with the system proxy off and no correlation, so both share one
  // start slot and one primary runtime.
  return vezeruv_start_vpn(config, config_len, 0, nullptr, 0, status);
}

char* vezeruv_reload_vpn(const char* config, std::size_t config_len, std::int32_t system_proxy,
                         const char* correlation, std::size_t correlation_len, const char* identity,
                         std::size_t identity_len, std::uint32_t* status) noexcept {
  std::string_view correlation_text;
  if (correlation != nullptr) correlation_text = std::string_view(correlation, correlation_len);
  // Left empty when no identity is given, which makes the reload unconditional. A given one is
  // parsed before the configuration is read, so if both are bad, the identity's error is the one
  // returned.
  std::optional<vx::runtime::RuntimeIdentityWire> expected;
  if (identity != nullptr && identity_len > 0) {
    auto identity_text = read_text(identity, identity_len, "expected_identity");
    if (!identity_text.ok()) return fail(status, identity_text.error());
    auto parsed = vx::bridge::parse_expected_runtime_identity(identity_text.value());
    if (!parsed.ok()) return fail(status, parsed.error());
    // Reached only for non-empty text, for which a successful parse yields a filled identity.
    expected = parsed.value();
  }
  auto text = read_text(config, config_len, kConfigurationLabel);
  if (!text.ok()) return fail(status, text.error());
  return finish(status, vx::bridge::reload_vpn(text.value(), system_proxy != 0, correlation_text, expected));
}

char* vezeruv_reload(const char* config, std::size_t config_len, std::uint32_t* status) noexcept {
  // Reloads the same primary runtime as the longer entry, but with system_proxy 0, no correlation
  // and no expected identity.
  return vezeruv_reload_vpn(config, config_len, 0, nullptr, 0, nullptr, 0, status);
}

// Success also covers a stop that only flagged a start still being prepared; that start then ends
// with NOT_RUNNING in its own call.
char* vezeruv_stop(std::uint32_t* status) noexcept { return finish(status, vx::bridge::stop_vpn()); }

char* vezeruv_is_running(std::int32_t* running, std::uint32_t* status) noexcept {
  // Refused before the service is asked. The flag is then zeroed, so after an error it reads 0;
  // the returned message, not the flag, tells "not running" from "could not find out".
  if (running == nullptr) return fail(status, vx::bridge::invalid_argument_error(kMissingFlagPointer));
  *running = 0;
  auto result = vx::bridge::is_vpn_running();
  if (!result.ok()) return fail(status, result.error());
  *running = result.value() ? 1 : 0;
  vx::ffi_set_status(status, RizavErrorCode::kNone);
  return nullptr;
}

bool vezeruv_finish_exit(std::uint32_t) { return true; }

char* vezeruv_start_runtime(const char* config, std::size_t config_len, std::uint64_t* handle, std::uint32_t* status) {
  return guarded(status, [&]() -> char* {
    // Without a place for the handle the caller could not stop the new runtime later, so the start
    // is refused before anything is launched.
    if (handle == nullptr) return fail(status, vx::bridge::invalid_argument_error(kMissingHandlePointer));
    *handle = 0;
    auto text = read_text(config, config_len, kConfigurationLabel);
    if (!text.ok()) return fail(status, text.error());
    // The handle is written only after the start succeeded; each earlier return leaves the 0
    // stored above.
    auto started = vx::bridge::start_runtime(text.value());
    if (!started.ok()) return fail(status, started.error());
    *handle = started.value();
    vx::ffi_set_status(status, RizavErrorCode::kNone);
    return nullptr;
  });
}

char* vezeruv_reload_runtime(std::uint64_t handle, const char* config, std::size_t config_len, std::uint32_t* status) {
  return guarded(status, [&]() -> char* {
    // The text is read before the handle is looked at, so a call with both a bad configuration and
    // a bad handle reports the configuration.
    auto text = read_text(config, config_len, kConfigurationLabel);
    if (!text.ok()) return fail(status, text.error());
    return finish(status, vx::bridge::reload_runtime(handle, text.value()));
  });
}

char* vezeruv_stop_runtime(std::uint64_t handle, std::uint32_t* status) {
  return guarded(status, [&]() -> char* { return finish(status, vx::bridge::stop_runtime(handle)); });
}

char* vezeruv_is_runtime_running(std::uint64_t handle, std::int32_t* running, std::uint32_t* status) {
  return guarded(status, [&]() -> char* {
    // Same contract as the primary query: a null flag is refused, and the flag reads 0 after any
    // error.
    if (running == nullptr) return fail(status, vx::bridge::invalid_argument_error(kMissingFlagPointer));
    *running = 0;
    auto result = vx::bridge::is_runtime_running(handle);
    if (!result.ok()) return fail(status, result.error());
    *running = result.value() ? 1 : 0;
    vx::ffi_set_status(status, RizavErrorCode::kNone);
    return nullptr;
  });
}

char* vezeruv_validate_config(const char* config, std::size_t config_len, std::uint32_t* status) {
  return guarded(status, [&]() -> char* {
    // The verdict travels only through the return value and status: null with NONE means accepted,
    // otherwise the message says why not.
    auto text = read_text(config, config_len, kConfigurationLabel);
    if (!text.ok()) return fail(status, text.error());
    return finish(status, vx::bridge::validate_config(text.value()));
  });
}

char* vezeruv_get_status(char** result, std::uint32_t* status) { return text_result(result, status, vx::bridge::status_document); }
char* vezeruv_get_traffic_stats(char** result, std::uint32_t* status) {
  return text_result(result, status, vx::bridge::traffic_document);
}
char* vezeruv_drain_user_traffic(char** result, std::uint32_t* status) {
  return text_result(result, status, vx::bridge::drain_user_traffic);
}
char* vezeruv_get_connectivity_status(char** result, std::uint32_t* status) {
  return text_result(result, status, vx::bridge::connectivity_document);
}
char* vezeruv_get_last_error(char** result, std::uint32_t* status) {
  return text_result(result, status, vx::bridge::last_error_text);
}
char* vezeruv_get_browser_proxy(char** result, std::uint32_t* status) {
  return text_result(result, status, vx::bridge::browser_proxy);
}
char* vezeruv_get_session_bypass_targets(char** result, std::uint32_t* status) {
  return text_result(result, status, vx::bridge::session_bypass_targets);
}

char* vezeruv_get_proxy_webview_proxy(const char* outbound, std::size_t outbound_len, const char* identity,
                                      std::size_t identity_len, char** result, std::uint32_t* status) {
  // The arguments are read inside the operation, after the result pointer was checked and cleared,
  // so a bad outbound or identity also leaves null in the result.
  return text_result(result, status, [&]() -> BridgeResult<std::string> {
    VX_ASSIGN_OR_RETURN(std::string name, read_text(outbound, outbound_len, "outbound"));
    std::optional<vx::runtime::RuntimeIdentityWire> expected;
    // A null or empty identity means no expectation; only non-empty text has to parse.
    if (identity != nullptr && identity_len > 0) {
      VX_ASSIGN_OR_RETURN(std::string text, read_text(identity, identity_len, "expected_identity"));
      VX_ASSIGN_OR_RETURN(expected, vx::bridge::parse_expected_runtime_identity(text));
    }
    return vx::bridge::proxy_webview_proxy(name, expected);
  });
}

char* vezeruv_add_session_bypass_targets(const char* targets, std::size_t targets_len, std::int32_t* applied,
                                         std::uint32_t* status) {
  return guarded(status, [&]() -> char* {
    // Checked first so that no targets are added when the outcome could not be reported back.
    if (applied == nullptr) return fail(status, vx::bridge::invalid_argument_error(kMissingFlagPointer));
    *applied = 0;
    auto text = read_text(targets, targets_len, "targets");
    if (!text.ok()) return fail(status, text.error());
    auto result = vx::bridge::add_session_bypass_targets(text.value());
    if (!result.ok()) return fail(status, result.error());
    *applied = result.value() ? 1 : 0;
    vx::ffi_set_status(status, RizavErrorCode::kNone);
    return nullptr;
  });
}

char* vezeruv_clear_session_bypass_targets(std::int32_t* cleared, std::uint32_t* status) {
  return guarded(status, [&]() -> char* {
    // A null pointer is refused before the clearing runs, so a rejected call leaves the session's
    // targets as they were.
    if (cleared == nullptr) return fail(status, vx::bridge::invalid_argument_error(kMissingClearedPointer));
    *cleared = 0;
    auto result = vx::bridge::clear_session_bypass_targets();
    if (!result.ok()) return fail(status, result.error());
    *cleared = result.value() ? 1 : 0;
    vx::ffi_set_status(status, RizavErrorCode::kNone);
    return nullptr;
  });
}

}  // extern "C"
