// Options texts as the module reads them: the request id is the string
// "requestId" of a JSON object or empty, and the interactive executor is
// chosen only for an object whose "requestClass" is exactly "interactive",
// however deep the other members nest. The oracle is the whole value, read
// without a depth budget.
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string_view>

#include "api/module/api_client_module.h"
#include "common/json_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string id = vx::api::module::readRequestId(text);
  const bool interactive = vx::api::module::selects_interactive_executor(text);
  auto document = vx::json::parse_json_document(
      text, vx::json::JsonReaderOptions{.depth_budget = std::numeric_limits<std::size_t>::max()});
  if (!document.ok() || !document->is_object()) {
    if (!id.empty() || interactive) std::abort();
    return 0;
  }
  auto member = document->find("requestId");
  const std::string expected = member != document->end() && member->is_string() ? member->get<std::string>() : "";
  if (id != expected) std::abort();
  auto request_class = document->find("requestClass");
  if (interactive != (request_class != document->end() && *request_class == "interactive")) std::abort();
  return 0;
}
