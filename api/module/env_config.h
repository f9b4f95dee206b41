#pragma once
// The environment configuration document {"envs":[...]} and its normaliser,
// with the C entry the module's normalizeConfig calls.

#include <cstddef>
#include <optional>

#include <nlohmann/json.hpp>

namespace vx::api::module {

using EnvJson = nlohmann::ordered_json;

// One element of the input list: an object is kept with each of its string
// members trimmed (String.prototype.trim); anything else is dropped.
std::optional<EnvJson> normalize_env_entry(const EnvJson& entry);
// {"envs": the normalised entries of the value (an array) or of its "envs"
// member (when that is an array); {"envs":[]} for anything else}.
EnvJson normalize_env_list(const EnvJson& value);

inline constexpr const char* kNormalizeNullSlot = "EnvConfig output slot is null";
inline constexpr const char* kNormalizeFault = "EnvConfig normalization failed";

}  // namespace vx::api::module

namespace vx::api::client {
struct PreparedInternalRpc;
}

extern "C" {
// One prepared "GetEnvConfig" backend call (a managed internal request).
struct EnvConfigRequest;

// Null on success with the document in *out; otherwise the error text (and
// *out null). Both are released with native_string_free.
char* api_client_env_config_normalize_json(const char* payload, std::size_t payload_len, char** out);

// On the JS thread. Success: *handle holds the new request and null is
// answered. Failure: *handle null, *text the failed request result document
// (when there is one) and the error text answered.
char* api_client_env_config_prepare(EnvConfigRequest** handle, char** text);
// On a worker; blocks until the call ends. *text: the request result document
// with the normalised {"envs":[...]} as "result" on success; the error text
// (or null) is answered.
char* api_client_env_config_execute(EnvConfigRequest* handle, char** text);
void api_client_env_config_free(EnvConfigRequest* handle);
// The backend client's cancellation of the call inside (null answers true).
int api_client_env_config_is_cancelled(const EnvConfigRequest* handle);
void api_client_env_config_abort(EnvConfigRequest* handle);
}
