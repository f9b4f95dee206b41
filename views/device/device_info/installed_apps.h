#pragma once
// The desktop applications the uninstall registrations of the registry
// describe, for the device-information module's getInstalledApps: read on a
// worker of their own, answered as a compact JSON array.

#include <atomic>
#include <memory>
#include <string>

#include "common/result.h"
#include "modules/bounded_executor.h"
#include "modules/native_module.h"
#include "platform/registry.h"

namespace vx::device {

inline constexpr std::string_view kUninstallKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

struct InstalledAppRecord {
  std::u16string key;
  std::u16string name;
  std::u16string processName;
  std::u16string iconUri;
  std::u16string version;
  bool isSystem = false;
};

// The icon path of a "DisplayIcon" value: blanks and quotes stripped at both
// ends, cut before the first comma, then stripped again (so a quoted path
// followed by an icon index loses both quotes).
std::u16string cleanIconPath(std::u16string text);

// The listing of the machine's 64-bit and 32-bit views and then the user's,
// as the answer's JSON text; an error whose message is the rejection's text.
Result<std::string> list_installed_apps(const platform::RegistryStore& registry, bool includeSystemApps,
                                        bool includeIcons);

// The queue of the listings: 1 worker, 32 waiting, for the whole program.
modules::BoundedExecutor& installed_apps_executor();

class InstalledAppsWindows {
 public:
  explicit InstalledAppsWindows(platform::RegistryStore registry) : registry_(std::move(registry)) {}
  // Queues a listing; the promise gets its answer only while alive.
  void getInstalledApps(bool includeSystemApps, bool includeIcons, modules::Promise promise);
  // Teardown: queued and running listings end without an answer.
  void shutdown() { alive_->store(false); }

 private:
  void submitInstalledApps(bool includeSystemApps, bool includeIcons, modules::Promise promise);

  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
  platform::RegistryStore registry_;
};

}  // namespace vx::device
