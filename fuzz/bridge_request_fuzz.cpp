// Bytes from the bundle's runtime, cut into frames and read: each frame gives
// one request or one E_BAD_MESSAGE refusal, a frame past the limit is
// skipped, and parts are joined into the frame they make or refused with the
// reader's reason. An accepted request names a module (a view request its
// tag), its callbacks and marks sit at argument positions that exist, faults
// are argument errors, and answering it writes a frame whose message our own
// reader reads back.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/json_reader.h"
#include "platform/bridge_protocol.h"

namespace {

void check(const vx::platform::BridgeFrame& frame) {
  auto parsed = vx::platform::parse_bridge_request(frame);
  if (!parsed.ok()) {
    if (parsed.error().error.code != "E_BAD_MESSAGE" || parsed.error().error.message.empty()) std::abort();
    if (parsed.error().id && *parsed.error().id != frame.id) std::abort();
    return;
  }
  const auto& request = *parsed;
  if (request.id != frame.id) std::abort();
  if (request.kind == vx::platform::BridgeRequestKind::kView) {
    if (request.view_tag <= 0 || request.id == 0) std::abort();
    if (request.view_operation == vx::platform::ViewOperation::kCreate && request.module.empty()) std::abort();
    if (!request.props->is_object()) std::abort();
    if (!(request.layout.width >= 0) || !(request.layout.height >= 0) || !(request.layout.point_scale_factor > 0)) {
      std::abort();
    }
    return;
  }
  if (request.module.empty()) std::abort();
  if (request.kind != vx::platform::BridgeRequestKind::kDescribe && request.method.empty()) std::abort();
  const std::size_t count = request.arguments->size();
  for (const auto& [position, callback] : request.callbacks) {
    if (position >= count) std::abort();
  }
  for (auto position : request.marks.undefined) {
    if (position >= count || request.callbacks.contains(position)) std::abort();
  }
  for (const auto& [position, fault] : request.marks.faults) {
    if (position >= count || fault.code != "E_ARGUMENT_TYPE" || fault.message.empty()) std::abort();
  }
  auto answer = vx::platform::settle_frame(request.id, vx::Result<vx::modules::Json>(*request.arguments));
  std::string_view head(answer.head);
  head.remove_prefix(vx::platform::kBridgeHeaderSize);
  // The answer nests the arguments two levels down: its object and their array.
  vx::json::JsonReaderOptions options;
  options.depth_budget = vx::json::depth_budget_for_levels(vx::modules::kValueNestingLevels + 2);
  vx::json::JsonReader reader(head, options);
  vx::modules::Json value;
  if (!reader.read_value(value) || !reader.finish()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  vx::platform::BridgeFrameReader reader(4096);
  const vx::platform::BridgeFrameReader::Handlers handlers{
      check,
      [](std::uint64_t id, std::string_view reason, std::string_view message) {
        auto refused = vx::platform::refuse_frame(id, reason, message);
        if (refused.error.code != "E_BAD_MESSAGE" || refused.error.message != reason) std::abort();
      },
      [](std::size_t dropped) {
        if (dropped == 0) std::abort();
      }};
  // Two pieces, so frames that span reads are cut too.
  const std::size_t half = size / 2;
  reader.feed(bytes.substr(0, half), handlers);
  reader.feed(bytes.substr(half), handlers);
  return 0;
}
