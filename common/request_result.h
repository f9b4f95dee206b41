#pragma once
// The one form in which every network request of the backend client, the
// account logic, the purchase flow and server selection ends.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vx {

enum class ApiErrorKind { kNetwork, kBusiness, kFormat, kHttp, kInternal };

std::string_view api_error_kind_word(ApiErrorKind kind);  // "network", "business", ...
std::optional<ApiErrorKind> parse_api_error_kind(std::string_view word);

struct RequestError {
  ApiErrorKind kind = ApiErrorKind::kInternal;
  std::string message;
  std::optional<std::string> code;           // snake_case
  std::optional<double> business_code;       // written as null when not finite
  std::optional<std::string> format_kind;
  std::optional<nlohmann::ordered_json> details;
};

struct RequestResult {
  std::optional<std::string> request_id;
  bool ok = false;
  std::optional<std::uint32_t> status;
  std::optional<std::string> response_url;
  std::optional<nlohmann::ordered_json> result;
  std::optional<RequestError> error;
};

// How a result is written. The backend client's result document writes
// "details" always (null when there are none); other users leave it out
// when absent.
struct RequestResultWriting {
  bool details_always = false;
};

// Keys in the order "requestId", "ok", "status", "responseUrl", "result",
// "error" (inside: "kind", "message", "code", "businessCode", "formatKind",
// "details"); optional keys only when present. A businessCode is written in
// its shortest form with ".0" on integral values (1001.0), null when not finite.
nlohmann::ordered_json to_json(const RequestResult& result, RequestResultWriting how = {});
// The same as compact UTF-8 text, doubles by the shared rule of
// json_writer.h (1e16, 0.00001), invalid UTF-8 in texts as U+FFFD.
std::string write_request_result(const RequestResult& result, RequestResultWriting how = {});

}  // namespace vx
