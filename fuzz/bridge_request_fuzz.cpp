// A line from the bundle's runtime gives one request or one E_BAD_MESSAGE
// refusal; an accepted request names a module, and its callbacks sit at
// argument positions that exist.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/bridge_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto parsed = vx::platform::parse_bridge_request(line);
  if (!parsed.ok()) {
    if (parsed.error().error.code != "E_BAD_MESSAGE" || parsed.error().error.message.empty()) std::abort();
    return 0;
  }
  if (parsed->module.empty()) std::abort();
  if (parsed->kind != vx::platform::BridgeRequestKind::kDescribe && parsed->method.empty()) std::abort();
  for (const auto& [position, callback] : parsed->callbacks) {
    if (position >= parsed->arguments.size()) std::abort();
  }
  // Answers to it are single lines.
  auto answer = vx::platform::settle_line(parsed->id, vx::Result<vx::modules::Json>(parsed->arguments));
  if (answer.find('\n') != answer.size() - 1) std::abort();
  return 0;
}
