// Options texts as the module reads them: the request id is the string
// "requestId" of a JSON object or empty, and the interactive executor is
// chosen only for an object whose "requestClass" is exactly "interactive".
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/module/api_client_module.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string id = vx::api::module::readRequestId(text);
  const bool interactive = vx::api::module::selects_interactive_executor(text);
  auto document = nlohmann::json::parse(text, nullptr, false);
  if (!document.is_object()) {
    if (!id.empty() || interactive) std::abort();
    return 0;
  }
  auto member = document.find("requestId");
  const std::string expected = member != document.end() && member->is_string() ? member->get<std::string>() : "";
  if (id != expected) std::abort();
  auto request_class = document.find("requestClass");
  if (interactive != (request_class != document.end() && *request_class == "interactive")) std::abort();
  return 0;
}
