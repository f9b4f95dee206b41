// A line from the bundle's runtime gives one request or one E_BAD_MESSAGE
// refusal; an accepted request names a module (a view request its tag), and
// its callbacks sit at argument positions that exist.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/bridge_protocol.h"

namespace {
// True when a tagged nested ArrayBuffer was left undecoded.
bool holds_tag(const vx::modules::Json& value) {
  if (value.is_object() && value.size() == 1 && value.contains(std::string(vx::platform::kNestedArrayBufferTag))) return true;
  if (value.is_structured()) {
    for (const auto& item : value) {
      if (holds_tag(item)) return true;
    }
  }
  return false;
}
bool holds_binary(const vx::modules::Json& value) {
  if (value.is_binary()) return true;
  if (value.is_structured()) {
    for (const auto& item : value) {
      if (holds_binary(item)) return true;
    }
  }
  return false;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto parsed = vx::platform::parse_bridge_request(line);
  if (!parsed.ok()) {
    if (parsed.error().error.code != "E_BAD_MESSAGE" || parsed.error().error.message.empty()) std::abort();
    return 0;
  }
  if (parsed->kind == vx::platform::BridgeRequestKind::kView) {
    // A view request names a tag; a create names its component.
    if (parsed->view_tag <= 0) std::abort();
    if (parsed->view_operation == vx::platform::ViewOperation::kCreate && parsed->module.empty()) std::abort();
    if (!parsed->props.is_object()) std::abort();
    if (!(parsed->layout.width >= 0) || !(parsed->layout.height >= 0) || !(parsed->layout.point_scale_factor > 0)) std::abort();
  } else {
    if (parsed->module.empty()) std::abort();
    if (parsed->kind != vx::platform::BridgeRequestKind::kDescribe && parsed->method.empty()) std::abort();
  }
  for (const auto& [position, callback] : parsed->callbacks) {
    if (position >= parsed->arguments.size()) std::abort();
  }
  // Nested ArrayBuffers arrive decoded.
  if (parsed->kind != vx::platform::BridgeRequestKind::kView && holds_tag(parsed->arguments)) std::abort();
  // Answers to it are single lines; nested binary values go back tagged.
  auto answer = vx::platform::settle_line(parsed->id, vx::Result<vx::modules::Json>(parsed->arguments));
  if (answer.find('\n') != answer.size() - 1) std::abort();
  if (holds_binary(parsed->arguments) && answer.find("\"bin\":true") == std::string::npos) std::abort();
  return 0;
}
