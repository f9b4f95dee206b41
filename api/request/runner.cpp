// The reserved-request runner and the direct request entries.
#include "api/request/http_c_api.h"
#include "api/request/internal/pipeline.h"
#include "common/ffi.h"
#include "common/json_reader.h"
#include "common/utf8.h"

namespace vx::api {

FetchResult run_reserved_request(FetchOptions options, std::vector<std::uint8_t> body, ProgressCallback progress,
                                 const ReservationView& reservation) {
  const std::optional<std::string> id = internal::trimmed(options.request_id);
  if (id != reservation.request_id) return api_error_new(id, codes::kInvalidArgument, "Request reservation mismatch");
  std::optional<async::CancellationToken> token = reservation.token;
  auto runtime = request_runtime();
  if (!runtime.ok()) return api_error_new(id, runtime.error().code, runtime.error().message);
  SharedProgress shared = progress ? std::make_shared<const ProgressCallback>(std::move(progress)) : nullptr;
  return block_on(**runtime, [](FetchOptions options, std::vector<std::uint8_t> body,
                                std::optional<async::CancellationToken> token, SharedProgress progress,
                                std::optional<std::string> id) -> boost::asio::awaitable<FetchResult> {
    auto outcome = co_await request_with_dns_deadline(std::move(options), std::move(body), std::move(token),
                                                      std::move(progress));
    if (outcome.ok()) co_return std::move(outcome).value();
    co_return api_error_new(std::move(id), outcome.error().code, std::move(outcome).error().message);
  }(std::move(options), std::move(body), std::move(token), std::move(shared), id));
}

}  // namespace vx::api

struct ApiClientHttpRequest {
  std::optional<std::string> request_id;
  std::optional<vx::api::RequestRegistration> registration;
};

namespace {

using vx::api::FetchResult;

constexpr std::string_view kFaultMessage = "API client native operation failed";

// Either block may be past the memory at hand (the body is a server's): its
// bad_alloc goes to the entry's guard with nothing of the other left behind.
ApiClientHttpResponse respond(const vx::api::HttpExecuteAnswer& answer) {
  ApiClientHttpResponse response{};
  const auto buffer = vx::make_native_byte_buffer(
      std::string_view(reinterpret_cast<const char*>(answer.body.data()), answer.body.size()));
  try {
    response.result_json = vx::ffi_into_c_string(answer.result_json);
  } catch (...) {
    api_client_bytes_free(buffer.data, buffer.len, buffer.capacity);
    throw;
  }
  response.body = buffer.data;
  response.body_len = buffer.len;
  response.body_capacity = buffer.capacity;
  return response;
}

vx::api::HttpExecuteAnswer answer_of(FetchResult result) {
  return {vx::api::write_fetch_result(result), std::move(result.body)};
}

// The request id of an options text read as any JSON, for the fault answer.
// Only the top object's members are looked at; the others are skipped
// however deep they nest, so a text too deep to be read whole still gives
// its id (it is JSON all the same) and nothing deep is built. A member given
// twice counts with its later value, as a document read whole keeps it.
std::optional<std::string> fallback_request_id(std::string_view text) {
  try {
    using vx::json::JsonReader;
    JsonReader reader(text, vx::json::JsonReaderOptions{.skip_without_depth_limit = true});
    if (reader.peek() != vx::json::JsonKind::kObject || !reader.begin_object()) return std::nullopt;
    std::optional<std::string> id;
    std::string_view key;
    while (reader.next_key(key)) {
      const bool wanted = key == "requestId";
      if (wanted && reader.peek() == vx::json::JsonKind::kString) {
        std::string value;
        if (!reader.read_string(value)) return std::nullopt;
        id = std::move(value);
        continue;
      }
      if (wanted) id.reset();
      if (!reader.skip_value(JsonReader::SkippedNumbers::kScanned)) return std::nullopt;
    }
    if (reader.failed() || !reader.finish()) return std::nullopt;
    return id;
  } catch (...) {
    return std::nullopt;
  }
}

FetchResult fault_result(std::optional<std::string> request_id) {
  return vx::api::api_error_new(std::move(request_id), vx::api::codes::kInternalError, std::string(kFaultMessage));
}

}  // namespace

namespace vx::api {

HttpExecuteAnswer execute_http_entry(std::string_view options_json, std::vector<std::uint8_t> body,
                                     ApiClientHttpRequest* request) {
  std::optional<std::string> fallback_id;
  try {
    fallback_id = fallback_request_id(options_json);
    if (request == nullptr) {
      return answer_of(api_error_new(std::nullopt, codes::kInvalidArgument, "Missing request reservation"));
    }
    auto options = read_fetch_options(options_json);
    if (!options.ok()) return answer_of(api_error_new(std::nullopt, options.error().code, options.error().message));
    const auto id = internal::trimmed(options->request_id);
    auto sink = internal::find_progress_sink(id);
    ProgressCallback progress;
    if (sink) progress = [sink](std::uint64_t received, std::optional<std::uint64_t> total) { (*sink)(received, total); };
    ReservationView reservation{request->request_id, std::nullopt};
    if (request->registration) reservation.token = request->registration->token;
    return answer_of(run_reserved_request(std::move(options).value(), std::move(body), std::move(progress), reservation));
  } catch (...) {
    return answer_of(fault_result(std::move(fallback_id)));
  }
}

}  // namespace vx::api

extern "C" ApiClientHttpRequest* api_client_http_prepare(const char* request_id) {
  return vx::ffi_guard_or(
      [&]() -> ApiClientHttpRequest* {
        auto text = vx::read_c_string_arg(request_id);
        if (!text.ok()) return nullptr;
        auto handle = std::make_unique<ApiClientHttpRequest>();
        handle->request_id = vx::api::internal::trimmed(*text);
        handle->registration =
            vx::api::active_request_registry().register_cancellable_request(handle->request_id, vx::async::CancellationToken());
        return handle.release();
      },
      []() -> ApiClientHttpRequest* { return nullptr; }, nullptr);
}

extern "C" ApiClientHttpResponse api_client_http_execute(const char* options_json, const std::uint8_t* body,
                                                        std::size_t body_len, ApiClientHttpRequest* request) {
  bool text_read = false;
  return vx::ffi_guard(
      [&]() -> ApiClientHttpResponse {
        std::vector<std::uint8_t> bytes;
        if (body != nullptr && body_len > 0) bytes.assign(body, body + body_len);
        auto text = vx::read_c_string_arg(options_json);
        if (!text.ok()) {
          return respond(answer_of(vx::api::api_error_new(std::nullopt, vx::api::codes::kInvalidArgument,
                                                          text.error().message)));
        }
        text_read = true;
        return respond(vx::api::execute_http_entry(*text, std::move(bytes), request));
      },
      [&]() -> ApiClientHttpResponse {
        std::optional<std::string> fallback_id;
        if (text_read) fallback_id = fallback_request_id(*vx::read_c_string_arg(options_json));
        return respond(answer_of(fault_result(std::move(fallback_id))));
      });
}

extern "C" void api_client_http_cancel(ApiClientHttpRequest* request) {
  vx::ffi_guard(
      [&] {
        if (request != nullptr && request->registration) request->registration->token.cancel();
      },
      [] {});
}

extern "C" void api_client_http_cancel_by_id(const char* request_id) {
  vx::ffi_guard(
      [&] {
        auto text = vx::read_c_string_arg(request_id);
        if (text.ok()) vx::api::active_request_registry().cancel_latest(*text);
      },
      [] {});
}

extern "C" void api_client_http_free(ApiClientHttpRequest* request) {
  vx::ffi_guard(
      [&] {
        if (request == nullptr) return;
        std::unique_ptr<ApiClientHttpRequest> owned(request);
        if (owned->registration) vx::api::active_request_registry().unregister(*owned->registration);
      },
      [] {});
}
