// Environment configuration payloads from the bundle: exactly one of an error
// text and a document; the document is {"envs":[objects]} with no string
// member that still has white space to trim.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/module/env_config.h"
#include "common/ecmascript.h"
#include "common/native_string.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  char* out = nullptr;
  char* error = api_client_env_config_normalize_json(reinterpret_cast<const char*>(data), size, &out);
  if ((error == nullptr) == (out == nullptr)) std::abort();
  if (error != nullptr && error[0] == '\0') std::abort();
  if (out != nullptr) {
    auto document = nlohmann::json::parse(out, nullptr, false);
    if (!document.is_object() || document.size() != 1 || !document["envs"].is_array()) std::abort();
    for (const auto& entry : document["envs"]) {
      if (!entry.is_object()) std::abort();
      for (const auto& [key, value] : entry.items()) {
        if (!value.is_string()) continue;
        const auto& text = value.get_ref<const std::string&>();
        if (vx::trim_js_whitespace(text).size() != text.size()) std::abort();
      }
    }
  }
  native_string_free(out);
  native_string_free(error);
  return 0;
}
