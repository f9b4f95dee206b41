#pragma once
// "PushNotification": local notifications as toasts of the program's
// application identity (platform/toast_notifier.h), scheduled toasts, their
// removal, the permission answer, and "onPress" when a shown toast or one of
// its buttons is pressed.
//
// Threads: methods complete on the module host's calling thread; a press
// arrives on whichever thread activates the toast and only emits the event.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "modules/module_registry.h"
#include "platform/toast_notifier.h"

namespace vx::device {

inline constexpr std::string_view kPushNotificationModuleName = "PushNotification";
inline constexpr std::string_view kPushNotificationGroup = "PushNotification";
inline constexpr std::string_view kPressEvent = "onPress";

std::string escapeXml(std::string_view text);

// The toast XML of a notification; `actions` may be null (no actions).
std::string buildToastXml(std::string_view id, std::string_view title, std::string_view body,
                          const modules::Json* actions);

// A payload of "display" or "schedule" as read: the failure's message is the
// rejection's, or, for a member of the wrong kind (`platform` set), the
// description that follows "Failed to display toast: ".
struct ToastPayload {
  std::string id;
  std::string title;
  std::string body;
  std::optional<modules::Json> actions;
  std::string data;          // JSON text of "data", empty when absent
  double timestamp_ms = 0;   // "schedule" only
};
struct PayloadFailure {
  std::string message;
  bool platform = false;
};
Result<ToastPayload, PayloadFailure> read_toast_payload(std::string_view text, bool schedule);

// When a toast scheduled for `timestamp_ms` is delivered, in milliseconds
// since 1970, given `now_ms`; and that time in the platform's units.
std::int64_t schedule_delivery_ms(double timestamp_ms, std::int64_t now_ms);
std::int64_t platform_time_of(std::int64_t ms);

// What a shown toast keeps for its presses.
struct ToastActivationState {
  std::shared_ptr<modules::EventEmitter> context;
  std::string id;
  std::string data;
};

// The press event of an activation's argument text, or none when the state
// has no context.
std::optional<modules::Json> press_event(const ToastActivationState& state, const std::string& arguments,
                                         std::int64_t pressed_at_ms);

// The argument text a press of a toast hands its handler, read from the
// toast's XML with the escapes resolved: the launch arguments, or those of
// the button at `button` (counting usable buttons from 0). None when the
// XML or that button is missing.
std::optional<std::string> toast_activation_arguments(const std::string& xml, std::optional<std::size_t> button);

struct PushNotificationOptions {
  // The notifier; the application's (ToastNotifier::for_application) when empty.
  std::function<Result<std::shared_ptr<platform::ToastNotifier>>()> notifier;
  // Milliseconds since 1970; the system clock when empty.
  std::function<std::int64_t()> now_ms;
};

modules::ModuleDefinition make_push_notification_module(const modules::ModuleContext& context,
                                                        PushNotificationOptions options = {});

// Provider 23: every attributed module, "PushNotification" among them.
modules::PackageProvider makePushNotificationPackageProvider();

}  // namespace vx::device
