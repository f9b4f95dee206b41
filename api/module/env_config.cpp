#include "api/module/env_config.h"

#include <memory>

#include "api/client/c_api.h"
#include "api/client/execution.h"
#include "api/client/results.h"
#include "common/ecmascript.h"
#include "common/ffi.h"
#include "common/json_reader.h"
#include "common/json_writer.h"

namespace vx::api::module {

std::optional<EnvJson> normalize_env_entry(const EnvJson& entry) {
  if (!entry.is_object()) return std::nullopt;
  EnvJson kept = entry;
  for (auto& [key, value] : kept.items()) {
    if (value.is_string()) value = std::string(trim_js_whitespace(value.get_ref<const std::string&>()));
  }
  return kept;
}

EnvJson normalize_env_list(const EnvJson& value) {
  const EnvJson* list = nullptr;
  if (value.is_array()) {
    list = &value;
  } else if (value.is_object()) {
    auto envs = value.find("envs");
    if (envs != value.end() && envs->is_array()) list = &*envs;
  }
  EnvJson envs = EnvJson::array();
  if (list) {
    for (const auto& element : *list) {
      if (auto entry = normalize_env_entry(element)) envs.push_back(std::move(*entry));
    }
  }
  return EnvJson{{"envs", std::move(envs)}};
}

}  // namespace vx::api::module

struct EnvConfigRequest {
  std::unique_ptr<vx::api::client::PreparedInternalRpc> rpc;
  bool executed = false;
};

namespace vx::api::module {
namespace {
constexpr std::string_view kEnvConfigMethod = "GetEnvConfig";
constexpr const char* kEnvConfigFault = "EnvConfig native operation failed";
constexpr const char* kEnvConfigNoHandle = "EnvConfig request handle is null";
constexpr const char* kEnvConfigRunTwice = "EnvConfig request has already executed";

// The cause of a failed result: its details' "causeMessage", else its message.
std::string failure_cause(const RequestResult& result) {
  if (!result.error) return {};
  if (result.error->details && result.error->details->is_object()) {
    auto cause = result.error->details->find("causeMessage");
    if (cause != result.error->details->end() && cause->is_string()) return cause->get<std::string>();
  }
  return result.error->message;
}
}  // namespace
}  // namespace vx::api::module

extern "C" char* api_client_env_config_prepare(EnvConfigRequest** handle, char** text) {
  using namespace vx::api;
  if (handle == nullptr || text == nullptr) return vx::ffi_into_c_string(module::kNormalizeNullSlot);
  *handle = nullptr;
  *text = nullptr;
  return vx::ffi_guard(
      [&]() -> char* {
        auto prepared = client::prepare_internal_rpc(module::kEnvConfigMethod, nlohmann::ordered_json::object(), {});
        if (!prepared.ok()) {
          const auto& failed = prepared.error();
          *text = vx::ffi_into_c_string(client::build_response_envelope(failed));
          return vx::ffi_into_c_string(module::failure_cause(failed));
        }
        auto request = std::make_unique<EnvConfigRequest>();
        request->rpc = std::move(prepared).value();
        *handle = request.release();
        return nullptr;
      },
      [&]() -> char* {
        native_string_free(*text);
        *text = nullptr;
        return vx::ffi_into_c_string(module::kEnvConfigFault);
      });
}

extern "C" char* api_client_env_config_execute(EnvConfigRequest* handle, char** text) {
  using namespace vx::api;
  if (text == nullptr) return vx::ffi_into_c_string(module::kNormalizeNullSlot);
  *text = nullptr;
  if (handle == nullptr || !handle->rpc) return vx::ffi_into_c_string(module::kEnvConfigNoHandle);
  return vx::ffi_guard(
      [&]() -> char* {
        if (std::exchange(handle->executed, true)) return vx::ffi_into_c_string(module::kEnvConfigRunTwice);
        auto result = client::execute_request(handle->rpc->options, *handle->rpc->request);
        if (result.ok) {
          // The list sits under "envs" of the backend's result.
          result.result = module::normalize_env_list(result.result.value_or(nullptr));
        }
        *text = vx::ffi_into_c_string(client::build_response_envelope(result));
        return nullptr;
      },
      [&]() -> char* {
        native_string_free(*text);
        *text = nullptr;
        return vx::ffi_into_c_string(module::kEnvConfigFault);
      });
}

extern "C" void api_client_env_config_free(EnvConfigRequest* handle) {
  vx::ffi_guard([&] { delete handle; }, [] {});
}

extern "C" int api_client_env_config_is_cancelled(const EnvConfigRequest* handle) {
  if (handle == nullptr || !handle->rpc) return 1;
  return api_client_prepared_is_cancelled(handle->rpc->request.get());
}

extern "C" void api_client_env_config_abort(EnvConfigRequest* handle) {
  if (handle != nullptr && handle->rpc) abort_prepared_request(handle->rpc->request.get());
}

extern "C" char* api_client_env_config_normalize_json(const char* payload, std::size_t payload_len, char** out) {
  using namespace vx::api::module;
  if (out == nullptr) return vx::ffi_into_c_string(kNormalizeNullSlot);
  *out = nullptr;
  return vx::ffi_guard(
      [&]() -> char* {
        auto text = vx::ffi_read_utf8_arg(payload, payload_len, "payload");
        if (!text.ok()) return vx::ffi_into_c_string(text.error().message);
        // Numbers past their kinds are kept as written, so the document
        // written back holds the number the payload held.
        auto value = vx::json::parse_json_document(
            text.value(), vx::json::JsonReaderOptions{.numerals_in_values = vx::json::NumeralsInValues::kAsWritten});
        if (!value.ok()) return vx::ffi_into_c_string(value.error().message);
        *out = vx::ffi_into_c_string(vx::json::compact_json(normalize_env_list(value.value())));
        return nullptr;
      },
      [&]() -> char* {
        native_string_free(*out);
        *out = nullptr;
        return vx::ffi_into_c_string(kNormalizeFault);
      });
}
