// Failures of the layer: the transport code words and their recogniser, the
// cancellation and time-out failures, the failure form of a result.
#include <cstring>

#include "api/request/request.h"
#include "common/json_reader.h"

namespace vx::api {

const std::string_view kTransportCodes[22] = {
    codes::kRequestCancelled,   codes::kRequestTimeout,     codes::kRequestFailed,        codes::kInvalidArgument,
    codes::kInvalidEndpoint,    codes::kCallbackFailed,     codes::kDomainUnavailable,    codes::kRuntimeInitFailed,
    codes::kEncryptFailed,      codes::kDecryptFailed,      codes::kResponseDecodeFailed, codes::kResponseReadFailed,
    codes::kDnsResolveFailed,   codes::kConnectFailed,      codes::kRedirectFailed,       codes::kRequestBuildFailed,
    codes::kClientBuildFailed,  codes::kPlainTransportHtml, codes::kNonEncryptedHtml,     codes::kCipherTextInvalid,
    codes::kDirectEgressInactive, codes::kDirectEgressUnsupported,
};

std::optional<std::string_view> api_error_code_name(const char* data, std::size_t length) {
  if (data == nullptr) return std::nullopt;
  // Candidates by length first: one or two comparisons at most.
  auto pick = [&](std::initializer_list<std::string_view> candidates) -> std::optional<std::string_view> {
    for (const auto& word : candidates) {
      if (std::memcmp(word.data(), data, length) == 0) return word;
    }
    return std::nullopt;
  };
  switch (length) {
    case 14: return pick({codes::kRequestFailed, codes::kEncryptFailed, codes::kDecryptFailed, codes::kConnectFailed});
    case 15: return pick({codes::kRequestTimeout, codes::kCallbackFailed, codes::kRedirectFailed});
    case 16: return pick({codes::kInvalidArgument, codes::kInvalidEndpoint});
    case 17: return pick({codes::kRequestCancelled});
    case 18: return pick({codes::kDomainUnavailable, codes::kDnsResolveFailed, codes::kNonEncryptedHtml});
    case 19: return pick({codes::kRuntimeInitFailed, codes::kClientBuildFailed, codes::kCipherTextInvalid});
    case 20: return pick({codes::kResponseReadFailed, codes::kRequestBuildFailed, codes::kPlainTransportHtml});
    case 22: return pick({codes::kDirectEgressInactive, codes::kResponseDecodeFailed});
    case 25: return pick({codes::kDirectEgressUnsupported});
    default: return std::nullopt;
  }
}

std::ostream& operator<<(std::ostream& out, const ApiError& error) {
  return out << "FetchFailure { code: " << json::quote_string(error.code)
             << ", message: " << json::quote_string(error.message) << " }";
}

ApiError request_cancelled_error() { return ApiError{codes::kRequestCancelled, std::string(kRequestCancelledMessage)}; }

ApiResult<std::uint64_t> remaining_timeout(std::chrono::steady_clock::time_point deadline) {
  const auto now = std::chrono::steady_clock::now();
  if (now >= deadline) return ApiError{codes::kRequestTimeout, std::string(kRequestTimedOutMessage)};
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
  return left <= 0 ? std::uint64_t{1} : static_cast<std::uint64_t>(left);
}

std::optional<ApiError> check_request_cancelled(const std::optional<async::CancellationToken>& token) {
  if (token && token->is_cancelled()) return request_cancelled_error();
  return std::nullopt;
}

FetchResult api_error_new(std::optional<std::string> request_id, std::string_view code, std::string message) {
  FetchResult result;
  result.request_id = std::move(request_id);
  result.ok = false;
  result.error_code = std::string(code);
  result.error_message = std::move(message);
  return result;
}

}  // namespace vx::api
