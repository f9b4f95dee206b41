/*
 * Translates three kinds of browser-side failure into the numbers the web views report: errno
 * values and DevTools error codes become HRESULTs, and network error texts become web error
 * statuses. Each function is a pure lookup with a general fallback, so an unlisted input still
 * yields a usable value.
 */
#include "platform/webview/engine_errors.h"

#include <cerrno>
#include <map>

namespace vx::platform::webview {

std::int32_t hresult_from_errno(int error) {
  // Win32 codes of the system errors the profile folders and the browser's
  // start can meet; anything else is the generic failure.
  std::uint32_t win32 = 0;
  switch (error) {
    // Success leaves before the failure bits are added; otherwise 0 would turn into 0x80070000,
    // which is negative and reads as a failure.
    case 0:
      return 0;
    case ENOENT:
      win32 = 2;  // ERROR_FILE_NOT_FOUND
      break;
    case ENOTDIR:
      win32 = 3;  // ERROR_PATH_NOT_FOUND
      break;
    // A read-only file system counts as denied access, just like missing permissions.
    case EACCES:
    case EPERM:
    case EROFS:
      win32 = 5;  // ERROR_ACCESS_DENIED
      break;
    case EEXIST:
      win32 = 183;  // ERROR_ALREADY_EXISTS
      break;
    case ENOSPC:
      win32 = 112;  // ERROR_DISK_FULL
      break;
    case ENAMETOOLONG:
      win32 = 206;  // ERROR_FILENAME_EXCED_RANGE
      break;
    case ENOMEM:
      win32 = 8;  // ERROR_NOT_ENOUGH_MEMORY
      break;
    case EBUSY:
      win32 = 170;  // ERROR_BUSY
      break;
    default:
      // Returns directly because kEFail is already a complete HRESULT and must not be combined
      // with the Win32 prefix below.
      return kEFail;
  }
  // 0x8007 in the upper half marks a failure that carries a Win32 code in the lower 16 bits.
  // ENOENT gives 2 and so 0x80070002, equal to kErrorFileNotFound; EACCES gives 5 and so
  // 0x80070005, equal to kEAccessDenied.
  return hresult(0x80070000u | win32);
}

// An invalid request, -32600, is reported as a bad argument together with the two codes named
// below.
std::int32_t hresult_from_devtools_error(std::int64_t code) {
  // -32601 method not found, -32602 invalid parameters; the rest (-32000
  // server error and others) has no finer meaning.
  if (code == -32601 || code == -32602 || code == -32600) return kEInvalidArg;
  return kEFail;
}

WebErrorStatus web_error_status_from_net_error(std::string_view error_text) {
  // Built once, on the first call. The string_view keys point at literals, which live as long as
  // the program, so the table owns no text. Matching is exact and case-sensitive, including the
  // net:: prefix.
  static const std::map<std::string_view, WebErrorStatus, std::less<>> kTable{
      {"net::ERR_ABORTED", WebErrorStatus::kOperationCanceled},
      {"net::ERR_BLOCKED_BY_CLIENT", WebErrorStatus::kOperationCanceled},
      {"net::ERR_CONNECTION_REFUSED", WebErrorStatus::kCannotConnect},
      {"net::ERR_PROXY_CONNECTION_FAILED", WebErrorStatus::kCannotConnect},
      {"net::ERR_TUNNEL_CONNECTION_FAILED", WebErrorStatus::kCannotConnect},
      {"net::ERR_CONNECTION_FAILED", WebErrorStatus::kCannotConnect},
      {"net::ERR_SOCKS_CONNECTION_FAILED", WebErrorStatus::kCannotConnect},
      {"net::ERR_ADDRESS_UNREACHABLE", WebErrorStatus::kServerUnreachable},
      {"net::ERR_NETWORK_ACCESS_DENIED", WebErrorStatus::kServerUnreachable},
      {"net::ERR_ADDRESS_INVALID", WebErrorStatus::kServerUnreachable},
      {"net::ERR_CONNECTION_TIMED_OUT", WebErrorStatus::kTimeout},
      {"net::ERR_TIMED_OUT", WebErrorStatus::kTimeout},
      {"net::ERR_CONNECTION_RESET", WebErrorStatus::kConnectionReset},
      {"net::ERR_CONNECTION_ABORTED", WebErrorStatus::kConnectionAborted},
      {"net::ERR_CONNECTION_CLOSED", WebErrorStatus::kConnectionAborted},
      {"net::ERR_INTERNET_DISCONNECTED", WebErrorStatus::kDisconnected},
      {"net::ERR_NETWORK_CHANGED", WebErrorStatus::kDisconnected},
      {"net::ERR_NAME_NOT_RESOLVED", WebErrorStatus::kHostNameNotResolved},
      {"net::ERR_NAME_RESOLUTION_FAILED", WebErrorStatus::kHostNameNotResolved},
      {"net::ERR_PROXY_CERTIFICATE_INVALID", WebErrorStatus::kCertificateIsInvalid},
      {"net::ERR_EMPTY_RESPONSE", WebErrorStatus::kErrorHttpInvalidServerResponse},
      {"net::ERR_INVALID_RESPONSE", WebErrorStatus::kErrorHttpInvalidServerResponse},
      {"net::ERR_INVALID_HTTP_RESPONSE", WebErrorStatus::kErrorHttpInvalidServerResponse},
      {"net::ERR_RESPONSE_HEADERS_TRUNCATED", WebErrorStatus::kErrorHttpInvalidServerResponse},
      {"net::ERR_TOO_MANY_REDIRECTS", WebErrorStatus::kRedirectFailed},
      {"net::ERR_UNSAFE_REDIRECT", WebErrorStatus::kRedirectFailed},
      {"net::ERR_INVALID_REDIRECT", WebErrorStatus::kRedirectFailed},
      {"net::ERR_CERT_COMMON_NAME_INVALID", WebErrorStatus::kCertificateCommonNameIsIncorrect},
      {"net::ERR_CERT_DATE_INVALID", WebErrorStatus::kCertificateExpired},
      {"net::ERR_CERT_REVOKED", WebErrorStatus::kCertificateRevoked},
      {"net::ERR_BAD_SSL_CLIENT_AUTH_CERT", WebErrorStatus::kClientCertificateContainsErrors},
      {"net::ERR_SSL_CLIENT_AUTH_CERT_NEEDED", WebErrorStatus::kClientCertificateContainsErrors},
      {"net::ERR_PROXY_AUTH_REQUESTED", WebErrorStatus::kValidProxyAuthenticationRequired},
      {"net::ERR_PROXY_AUTH_UNSUPPORTED", WebErrorStatus::kValidProxyAuthenticationRequired},
      {"net::ERR_INVALID_AUTH_CREDENTIALS", WebErrorStatus::kValidAuthenticationCredentialsRequired},
      {"net::ERR_UNEXPECTED", WebErrorStatus::kUnexpectedError},
      {"net::ERR_FAILED", WebErrorStatus::kUnexpectedError},
  };
  // The exact match has to come before the prefix test: net::ERR_CERT_DATE_INVALID must give
  // kCertificateExpired, but the prefix test would make it kCertificateIsInvalid.
  if (auto found = kTable.find(error_text); found != kTable.end()) return found->second;
  // Every other certificate error is an invalid certificate.
  if (error_text.starts_with("net::ERR_CERT_") || error_text.starts_with("net::ERR_SSL_")) {
    // Reached only by names absent from the table, for example net::ERR_CERT_AUTHORITY_INVALID.
    // The ERR_SSL_ prefix brings other TLS failures here as well.
    return WebErrorStatus::kCertificateIsInvalid;
  }
  // Empty text and names that match neither the table nor a prefix end here.
  return WebErrorStatus::kUnknown;
}

}  // namespace vx::platform::webview
