#pragma once
// The one table between the browser's failures and the platform numbers the
// web views report: HRESULTs of failed engine calls, web error statuses of
// failed navigations and the kinds of process failures.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vx::platform::webview {

// HRESULTs as signed 32-bit values.
inline constexpr std::int32_t hresult(std::uint32_t value) { return static_cast<std::int32_t>(value); }
inline constexpr std::int32_t kEFail = hresult(0x80004005);
inline constexpr std::int32_t kENotImpl = hresult(0x80004001);
inline constexpr std::int32_t kEAbort = hresult(0x80004004);
inline constexpr std::int32_t kEInvalidArg = hresult(0x80070057);
inline constexpr std::int32_t kEAccessDenied = hresult(0x80070005);
inline constexpr std::int32_t kErrorFileNotFound = hresult(0x80070002);
inline constexpr std::int32_t kErrorTimeout = hresult(0x800705B4);
inline constexpr std::int32_t kErrorCancelled = hresult(0x800704C7);
inline constexpr std::int32_t kErrorInvalidState = hresult(0x8007139F);

// An errno as the HRESULT of the matching system error.
std::int32_t hresult_from_errno(int error);

// A DevTools error reply (JSON-RPC code) as an HRESULT.
std::int32_t hresult_from_devtools_error(std::int64_t code);

// Web error statuses of failed navigations.
enum class WebErrorStatus : std::int32_t {
  kUnknown = 0,
  kCertificateCommonNameIsIncorrect = 1,
  kCertificateExpired = 2,
  kClientCertificateContainsErrors = 3,
  kCertificateRevoked = 4,
  kCertificateIsInvalid = 5,
  kServerUnreachable = 6,
  kTimeout = 7,
  kErrorHttpInvalidServerResponse = 8,
  kConnectionAborted = 9,
  kConnectionReset = 10,
  kDisconnected = 11,
  kCannotConnect = 12,
  kHostNameNotResolved = 13,
  kOperationCanceled = 14,
  kRedirectFailed = 15,
  kUnexpectedError = 16,
  kValidAuthenticationCredentialsRequired = 17,
  kValidProxyAuthenticationRequired = 18,
};

// The browser's network error text ("net::ERR_CONNECTION_REFUSED") as a status.
WebErrorStatus web_error_status_from_net_error(std::string_view error_text);

enum class ProcessFailedKind : std::int32_t {
  kBrowserProcessExited = 0,
  kRenderProcessExited = 1,
  kRenderProcessUnresponsive = 2,
  kFrameRenderProcessExited = 3,
  kUtilityProcessExited = 4,
  kSandboxHelperProcessExited = 5,
  kGpuProcessExited = 6,
};

}  // namespace vx::platform::webview
