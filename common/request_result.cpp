#include "common/request_result.h"

#include <cmath>

#include "common/json_writer.h"
#include "common/utf8.h"

namespace vx {

std::string_view api_error_kind_word(ApiErrorKind kind) {
  switch (kind) {
    case ApiErrorKind::kNetwork: return "network";
    case ApiErrorKind::kBusiness: return "business";
    case ApiErrorKind::kFormat: return "format";
    case ApiErrorKind::kHttp: return "http";
    case ApiErrorKind::kInternal: return "internal";
  }
  return "internal";
}

std::optional<ApiErrorKind> parse_api_error_kind(std::string_view word) {
  for (auto kind : {ApiErrorKind::kNetwork, ApiErrorKind::kBusiness, ApiErrorKind::kFormat, ApiErrorKind::kHttp,
                    ApiErrorKind::kInternal}) {
    if (api_error_kind_word(kind) == word) return kind;
  }
  return std::nullopt;
}

nlohmann::ordered_json to_json(const RequestResult& result, RequestResultWriting how) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (result.request_id) out["requestId"] = *result.request_id;
  out["ok"] = result.ok;
  if (result.status) out["status"] = *result.status;
  if (result.response_url) out["responseUrl"] = *result.response_url;
  if (result.result) out["result"] = *result.result;
  if (result.error) {
    const auto& e = *result.error;
    nlohmann::ordered_json error = nlohmann::ordered_json::object();
    error["kind"] = std::string(api_error_kind_word(e.kind));
    error["message"] = e.message;
    if (e.code) error["code"] = *e.code;
    if (e.business_code) {
      if (std::isfinite(*e.business_code)) {
        error["businessCode"] = *e.business_code;
      } else {
        error["businessCode"] = nullptr;
      }
    }
    if (e.format_kind) error["formatKind"] = *e.format_kind;
    if (e.details) {
      error["details"] = *e.details;
    } else if (how.details_always) {
      error["details"] = nullptr;
    }
    out["error"] = std::move(error);
  }
  return out;
}

std::string write_request_result(const RequestResult& result, RequestResultWriting how) {
  std::string text = json::compact_json(to_json(result, how));
  // Texts from a peer may hold stray bytes; JSON syntax is ASCII, so mending
  // the whole text mends only those strings.
  return is_valid_utf8(text) ? text : utf8_lossy(text);
}

}  // namespace vx
