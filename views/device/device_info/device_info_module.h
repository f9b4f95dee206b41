#pragma once
// "DeviceInfoCxx": the application's version and name, the system's version,
// the processor architecture, the computer's name and model, the device
// identifier, the installed applications, power and display settings and
// status readings with their change event "DeviceInfoStatusChanged".

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.h"
#include "modules/bounded_executor.h"
#include "modules/module_registry.h"
#include "platform/device_power.h"
#include "platform/registry.h"
#include "views/device/device_info/identity_report.h"

namespace vx::device {

inline constexpr std::string_view kDeviceInfoModuleName = "DeviceInfoCxx";
inline constexpr std::string_view kDeviceStatusEvent = "DeviceInfoStatusChanged";

// The answers of getVersionCode and getVersionName for a file version text
// "major.minor.build.revision" (each 0 to 65535): the revision, and the
// first three joined by "."; "unknown" for both when it is not one.
std::pair<std::string, std::string> file_version_answers(std::string_view file_version);

// One subscription of the bundle to one platform change source.
class PowerEventSubscription {
 public:
  // True until the subscription stops; an emission posted meanwhile checks it
  // when it runs.
  using Alive = std::shared_ptr<std::atomic<bool>>;
  // Called once for every notification of the platform, none merged.
  using Callback = std::function<void(const Alive& alive)>;
  using Revoke = std::function<void()>;
  // Registers a notify function with the platform; the revoker removes it.
  using Watcher = std::function<Result<Revoke>(std::function<void()> notify)>;

  // Shared by the holder, the platform's handler and each emission in flight.
  struct Gate {
    Alive alive = std::make_shared<std::atomic<bool>>(true);
    std::mutex mutex;
    std::shared_ptr<Callback> callback;
    void close();
  };

  PowerEventSubscription() = default;
  PowerEventSubscription(const PowerEventSubscription&) = delete;
  PowerEventSubscription& operator=(const PowerEventSubscription&) = delete;
  ~PowerEventSubscription() { stop(); }

  // True when a new subscription was made; false when a live one with this
  // generation runs already. A failure leaves the holder idle.
  Result<bool> start(const std::string& generation, const Watcher& watcher, Callback callback);
  // False when idle.
  bool stop();
  const std::string& generation() const { return generation_; }
  bool running() const { return gate_ != nullptr; }

 private:
  std::string generation_;
  Revoke revoker_;
  std::shared_ptr<Gate> gate_;
};

struct DeviceInfoOptions {
  // The root of the machine's files ("/"); tests give a tree of their own.
  std::filesystem::path root = "/";
  // The registry of the installed applications; the user's and machine's when empty.
  std::optional<platform::RegistryStore> registry;
  // The bus the wake lock is asked on; the system bus when empty.
  std::string wake_lock_bus;
  // The file version; the build's (VANTORIX_FILE_VERSION) when empty.
  std::optional<std::string> file_version;
  // Where identity reports go; the diagnostics service when empty.
  IdentityRecorder record_identity;
  // The debugger output; the platform's when empty.
  std::function<void(const std::string&)> debug_output;
  // The native entry getArch asks; device_info_get_arch_json when empty. Its
  // answer is a native string result that getArch releases.
  std::function<char*()> arch_entry;
};

modules::ModuleDefinition make_device_info_module(const modules::ModuleContext& context, DeviceInfoOptions options = {});

// Provider 16: every attributed module, "DeviceInfoCxx" among them.
modules::PackageProvider device_info_package_provider();

// The brightness queue: 1 worker, 8 waiting, for the whole program.
modules::BoundedExecutor& brightness_executor();

}  // namespace vx::device
