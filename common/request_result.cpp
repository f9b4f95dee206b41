#include "common/request_result.h"

#include <cmath>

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
  return to_json(result, how).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace vx
