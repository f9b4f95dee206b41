#include "platform/proxy_settings.h"

#include <atomic>
#include <mutex>

#include "common/log.h"

namespace vx::platform {

namespace {
std::atomic<std::uint64_t> g_count{0};
std::mutex g_mutex;
std::function<void()> g_observer;
}  // namespace

void notify_proxy_settings_changed() {
  g_count.fetch_add(1);
  log::info("platform", "proxy settings changed");
  std::function<void()> observer;
  {
    std::lock_guard lock(g_mutex);
    observer = g_observer;
  }
  if (observer) observer();
}

std::uint64_t proxy_settings_notification_count() { return g_count.load(); }

void set_proxy_settings_observer(std::function<void()> observer) {
  std::lock_guard lock(g_mutex);
  g_observer = std::move(observer);
}

}  // namespace vx::platform
