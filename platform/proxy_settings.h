#pragma once
// The system's proxy-settings notices, the options set with no handle and no
// buffer: programs that cache the proxy settings re-read them. Here events of
// the platform layer: logged, counted, and handed to observers (tests watch
// them).

#include <cstdint>
#include <functional>

namespace vx::platform {

// The option numbers of the notices.
inline constexpr std::uint32_t kInternetOptionRefresh = 37;
inline constexpr std::uint32_t kInternetOptionProxySettingsChanged = 95;

void internet_set_option(std::uint32_t option);
// How many proxy-settings-changed notices were sent.
std::uint64_t proxy_settings_notification_count();
// One observer at most, given each notice's option; an empty function removes it.
void set_proxy_settings_observer(std::function<void(std::uint32_t option)> observer);

}  // namespace vx::platform
