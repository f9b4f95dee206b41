#pragma once
// The system's proxy-settings change notification: programs that cache the
// proxy settings re-read them. Here an event of the platform layer: logged,
// counted, and handed to observers (tests watch it).

#include <cstdint>
#include <functional>

namespace vx::platform {

void notify_proxy_settings_changed();
std::uint64_t proxy_settings_notification_count();
// One observer at most; an empty function removes it.
void set_proxy_settings_observer(std::function<void()> observer);

}  // namespace vx::platform
