#include "platform/proxy_settings.h"

#include <atomic>
#include <mutex>
#include <string>

#include "common/log.h"

namespace vx::platform {

namespace {
std::atomic<std::uint64_t> g_count{0};
std::mutex g_mutex;
std::function<void(std::uint32_t)> g_observer;
}  // namespace

void internet_set_option(std::uint32_t option) {
  if (option == kInternetOptionProxySettingsChanged) g_count.fetch_add(1);
  log::info("platform", option == kInternetOptionProxySettingsChanged ? std::string("proxy settings changed")
                        : option == kInternetOptionRefresh             ? std::string("proxy settings refreshed")
                                                                       : "internet option " + std::to_string(option));
  std::function<void(std::uint32_t)> observer;
  {
    std::lock_guard lock(g_mutex);
    observer = g_observer;
  }
  if (observer) observer(option);
}

std::uint64_t proxy_settings_notification_count() { return g_count.load(); }

void set_proxy_settings_observer(std::function<void(std::uint32_t)> observer) {
  std::lock_guard lock(g_mutex);
  g_observer = std::move(observer);
}

}  // namespace vx::platform
