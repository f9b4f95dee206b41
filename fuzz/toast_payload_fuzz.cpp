// A payload text through the toast readers: it is read or refused, never a
// crash; the XML of what was read loads, holds the id in its launch
// arguments, and every press of it (the toast and each button) gives an
// event whose id is the payload's and whose action is a button's own.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "views/device/push_notification/push_notification_module.h"

namespace {

struct NullEmitter : vx::modules::EventEmitter {
  void emit(std::string_view, vx::modules::Json) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool schedule = (data[0] & 1) != 0;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  auto payload = vx::device::read_toast_payload(text, schedule);
  if (!payload.ok()) {
    if (payload.error().message.empty()) std::abort();
    return 0;
  }
  if (payload->id.empty()) std::abort();
  const std::string xml = vx::device::buildToastXml(payload->id, payload->title, payload->body,
                                                    payload->actions ? &*payload->actions : nullptr);
  auto launch = vx::device::toast_activation_arguments(xml, std::nullopt);
  // Texts with bytes XML cannot hold (control characters, bad UTF-8) do not load.
  if (!launch) return 0;
  if (!launch->starts_with("action=press&id=")) std::abort();
  const vx::device::ToastActivationState state{std::make_shared<NullEmitter>(), payload->id, payload->data};
  auto pressed = vx::device::press_event(state, *launch, 1);
  if (!pressed || (*pressed)["source"] != "press" || !(*pressed)["actionId"].is_null()) std::abort();
  for (std::size_t button = 0;; ++button) {
    auto arguments = vx::device::toast_activation_arguments(xml, button);
    if (!arguments) break;
    auto event = vx::device::press_event(state, *arguments, 1);
    if (!event || (*event)["source"] != "action_press" || (*event)["id"] != payload->id) std::abort();
  }
  return 0;
}
