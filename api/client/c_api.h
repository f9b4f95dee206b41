#pragma once
// The backend client's C entries: prepared JSON-RPC requests, internal
// requests of native callers and the client commands. Texts are
// NUL-terminated UTF-8 owned by the caller; returned texts are released with
// native_string_free. No entry lets a fault out: prepare answers null,
// execute and the command entry answer a failure document, cancel, abort and
// the frees do nothing further and is-cancelled answers 1.

#include "common/native_string.h"

namespace vx::api::client {
class PreparedRequest;
struct PreparedInternalRpc;

// True when the handle is null or its request was cancelled; never fails.
// Native callers (the account fetch, the module's deliveries) ask this.
bool prepared_request_is_cancelled(const PreparedRequest* prepared);
}  // namespace vx::api::client

extern "C" {

// The request context an admission made; owned by the caller until
// api_client_prepared_free (internal requests hold theirs inside their
// PreparedInternalRpc).
using ApiClientPreparedRequest = vx::api::client::PreparedRequest;
using ApiClientInternalRpc = vx::api::client::PreparedInternalRpc;

// Null when the text is null, not UTF-8 or not a request document.
ApiClientPreparedRequest* api_client_jsonrpc_prepare(const char* request_json);
// Runs the request (blocking; never on a request-worker thread) and answers
// the request result document; null only when even a failure document could
// not be written.
char* api_client_jsonrpc_execute(const char* request_json, ApiClientPreparedRequest* prepared);
void api_client_prepared_cancel(ApiClientPreparedRequest* prepared);
int api_client_prepared_is_cancelled(const ApiClientPreparedRequest* prepared);
void api_client_prepared_free(ApiClientPreparedRequest* prepared);
// Cancels the request and gives back the places of reservations that can no
// longer run; the record stays the caller's.
void abort_prepared_request(ApiClientPreparedRequest* prepared);
void free_prepared_internal_rpc(ApiClientInternalRpc* rpc);
// {"ok":true} or {"ok":false,"error":{"code","message"}}.
char* api_client_common_params_command(const char* command_json);

}  // extern "C"
