#pragma once
// Builders of the client's request results and errors, and the result
// document the bundle receives (common/request_result's writer, in the form
// where "details" is always written).
//
// Threads: pure functions, any thread.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/json_reader.h"
#include "common/request_result.h"

namespace vx::api::client {

// The fixed user-facing texts.
extern const std::string_view kGenericNetworkMessage;   // every transport error
extern const std::string_view kNonJsonMessage;          // body not JSON
extern const std::string_view kInternalFaultCode;       // a contained fault
extern const std::string_view kRequestDocumentLabel;    // before a request-document read error

RequestError request_error(ApiErrorKind kind, std::string message, std::optional<std::string> code,
                           nlohmann::ordered_json details);
// Kind network, the generic message, details {"url","errorCode","causeMessage"}.
RequestError transport_error(std::string_view code, std::string_view cause, std::optional<std::string_view> url);
// A failure outside an attempt: "callback_failed" is kind internal with the
// cause as message; requestId kept untrimmed.
RequestResult failure_result(std::string_view code, std::string_view cause, std::optional<std::string> request_id);
RequestError decrypt_failed_error(std::string message, nlohmann::ordered_json details);
// formatKind "non_json"; details get "parseError" (message with position).
RequestError non_json_error(nlohmann::ordered_json details, const json::JsonError& parse_error);

// The result document: compact, members in their fixed order, "details"
// always (null when none), businessCode 1001 as 1001.0 and non-finite as null.
std::string build_response_envelope(const RequestResult& result);

}  // namespace vx::api::client
