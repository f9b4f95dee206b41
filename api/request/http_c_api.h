#pragma once
// The direct request entries behind the bundle's performRequest and
// cancelRequest. Texts are NUL-terminated UTF-8 owned by the caller; the
// result text is released with native_string_free and the body with
// api_client_bytes_free. No entry lets a fault out.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/native_string.h"

extern "C" {

// A request reservation: the trimmed request id and, when there is one, a
// cancellation token registered under it. Owned by the caller until
// api_client_http_free.
struct ApiClientHttpRequest;

struct ApiClientHttpResponse {
  char* result_json;  // the FetchResult document
  std::uint8_t* body;  // null when the body is empty
  std::size_t body_len;
  std::size_t body_capacity;
};

// Null for a null or non-UTF-8 id.
ApiClientHttpRequest* api_client_http_prepare(const char* request_id);
// Runs the request and blocks the calling thread until it has ended; always
// answers a result text. Must not be called on a request-worker thread.
ApiClientHttpResponse api_client_http_execute(const char* options_json, const std::uint8_t* body, std::size_t body_len,
                                              ApiClientHttpRequest* request);
void api_client_http_cancel(ApiClientHttpRequest* request);
// Fires the most recently registered token of the (trimmed) id.
void api_client_http_cancel_by_id(const char* request_id);
void api_client_http_free(ApiClientHttpRequest* request);

}  // extern "C"

namespace vx::api {

// api_client_http_execute's answer before it becomes a native string and a
// native buffer: a caller on the native side takes the body as it is.
struct HttpExecuteAnswer {
  std::string result_json;         // the FetchResult document
  std::vector<std::uint8_t> body;  // empty when the response has no bytes
};

// What api_client_http_execute does once it has read its options text (valid
// UTF-8 without NUL): the same checks, request and answers, a fault inside
// included. It blocks the same way. Throws only when not even the fault's
// answer can be made (out of memory).
HttpExecuteAnswer execute_http_entry(std::string_view options_json, std::vector<std::uint8_t> body,
                                     ApiClientHttpRequest* request);

}  // namespace vx::api
