// The client's error builders and its result document.
#include "api/client/results.h"

namespace vx::api::client {

// A const at namespace scope has internal linkage by default. The extern declarations in the
// included header are what let other sources link to these four.
const std::string_view kGenericNetworkMessage = "Network connection failed, please try again later";
const std::string_view kNonJsonMessage = "The server answered in an unexpected form";
const std::string_view kInternalFaultCode = "internal_error";
const std::string_view kRequestDocumentLabel = "Invalid JSON-RPC request options";

RequestError request_error(ApiErrorKind kind, std::string message, std::optional<std::string> code,
                           nlohmann::ordered_json details) {
  RequestError error;
  error.kind = kind;
  error.message = std::move(message);
  error.code = std::move(code);
  error.details = std::move(details);
  return error;
}

RequestError transport_error(std::string_view code, std::string_view cause, std::optional<std::string_view> url) {
  nlohmann::ordered_json details = nlohmann::ordered_json::object();
  // Both branches are built as JSON values because the conditional needs one common type. The
  // "url" key is thus written either way, as null when there is no URL.
  details["url"] = url ? nlohmann::ordered_json(std::string(*url)) : nlohmann::ordered_json(nullptr);
  details["errorCode"] = std::string(code);
  details["causeMessage"] = std::string(cause);
  return request_error(ApiErrorKind::kNetwork, std::string(kGenericNetworkMessage), std::string(code),
                       std::move(details));
}

RequestResult failure_result(std::string_view code, std::string_view cause, std::optional<std::string> request_id) {
  RequestError error = transport_error(code, cause, std::nullopt);
  // Only the kind and the message change for this code. The details stay as transport_error built
  // them, so the cause also remains under "causeMessage".
  if (code == "callback_failed") {
    error.kind = ApiErrorKind::kInternal;
    error.message = std::string(cause);
  }
  RequestResult result;
  result.request_id = std::move(request_id);
  result.error = std::move(error);
  return result;
}

RequestError decrypt_failed_error(std::string message, nlohmann::ordered_json details) {
  return request_error(ApiErrorKind::kInternal, std::move(message), "decrypt_failed", std::move(details));
}

RequestError non_json_error(nlohmann::ordered_json details, const json::JsonError& parse_error) {
  // Indexing a JSON array or string by key throws, so whatever is not an object is dropped first:
  // [1] ends as {"parseError":...} alone.
  if (!details.is_object()) details = nlohmann::ordered_json::object();
  details["parseError"] = parse_error.text();
  // The code stays empty here; format_kind is what tells this error from others of kind format.
  RequestError error = request_error(ApiErrorKind::kFormat, std::string(kNonJsonMessage), std::nullopt,
                                     std::move(details));
  error.format_kind = "non_json";
  return error;
}

std::string build_response_envelope(const RequestResult& result) {
  return write_request_result(result, RequestResultWriting{.details_always = true});
}

}  // namespace vx::api::client
