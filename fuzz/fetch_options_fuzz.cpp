// The options document of a direct request: one record or one failure with
// the invalid-request code, and every result document stays valid JSON.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/request/request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto read = vx::api::read_fetch_options(text);
  vx::api::FetchResult result;
  if (read.ok()) {
    result.request_id = read->request_id;
    result.response_url = read->url;
    if (read->headers) {
      for (const auto& header : *read->headers) result.headers.push_back(header);
    }
  } else {
    if (read.error().code != vx::api::codes::kInvalidArgument) std::abort();
    if (read.error().message.rfind("invalid request options: ", 0) != 0) std::abort();
    result = vx::api::api_error_new(std::nullopt, read.error().code, read.error().message);
  }
  const auto document = nlohmann::json::parse(vx::api::write_fetch_result(result), nullptr, false);
  if (document.is_discarded() || !document.is_object()) std::abort();
  return 0;
}
