/*
 * Answers the bundle's questions about the program's version, the machine, its power and its
 * display, and sends events when the power state changes. One DeviceInfoCxx is shared by the
 * method handlers and lives as long as they do. Brightness calls go to a bounded worker, the other
 * settings and status readings are answered on the calling thread, and a power change travels from
 * the platform's thread through a subscription's gate to the module's dispatcher. Work that may
 * outlive the module holds copies of what it needs and a shared flag, which it checks before it
 * answers or emits, so closing the flag is enough to silence it.
 */
#include "views/device/device_info/device_info_module.h"

#include <charconv>
#include <cmath>
#include <exception>
#include <limits>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "common/ffi.h"
#include "common/unique_fd.h"
#include "common/utf8.h"
#include "modules/device_identity.h"
#include "modules/serial_task_queue.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/system_identity.h"
#include "platform/wake_lock.h"
#include "views/device/device_info/device_info_native.h"
#include "views/device/device_info/device_readings.h"
#include "views/device/device_info/installed_apps.h"

namespace vx::device {

using modules::Arguments;
using modules::Json;
using modules::Method;
using modules::Promise;

namespace {

constexpr std::string_view kUnknown = "unknown";
constexpr std::string_view kNoSystemVersion = "0.0.0";
constexpr std::string_view kNoDeviceModel = "Windows PC";
// Counted in bytes of the host name, not in characters.
constexpr std::size_t kComputerNameLength = 15;
constexpr std::size_t kRegistryTextCapacity = 255;  // a 256-byte buffer with its terminator
// Finished JSON text, so this answer can still be given when building one has thrown. It has the
// shape of a setting's failure envelope; the status answer below has its own shape.
constexpr std::string_view kSettingFallback =
    R"({"ok":false,"code":"UNAVAILABLE","message":"Unable to access the device setting"})";
constexpr std::string_view kStatusFallback = R"({"status":"unavailable","reason":"Unable to read device status"})";
constexpr std::string_view kBrightnessUnsupported = "Display brightness is not supported on this device";
constexpr std::string_view kWakeLockReason = "Keep the display and system awake";

// Valid UTF-8 for the bundle: a broken byte becomes U+FFFD.
std::string lossy(std::string_view bytes) { return utf16_to_utf8_lenient(utf8_to_utf16_lenient(bytes)); }

// A text file's content as the platform's ANSI string read hands it over:
// up to the first zero byte, without the file's line end.
std::string registry_text(std::string bytes) {
  // The cut at the zero byte comes first, so a line end in front of it is removed as well:
  // "abc\n\0x" becomes "abc". One line end is dropped, and a second one would stay.
  if (auto zero = bytes.find('\0'); zero != std::string::npos) bytes.resize(zero);
  if (!bytes.empty() && bytes.back() == '\n') bytes.pop_back();
  return bytes;
}

// Each caller runs this inside a try block, so a throw while dumping ends in the ready-made
// fallback answer.
std::string compact(const Reading& reading) { return reading.dump(); }

// Strict: a number or a text, even 1 or "true", counts as false.
bool boolean_argument(const Arguments& arguments, std::size_t index) {
  const Json& value = arguments.at(index);
  return value.is_boolean() && value.get<bool>();
}

// A missing number reads as 0; NaN and the infinities cross as null.
double number_argument(const Arguments& arguments, std::size_t index) {
  // A missing argument and a null one differ on purpose of the result: setBrightness with null
  // gets NaN and is refused as not finite, while with no value at all it gets 0. A text or a
  // boolean also reads as 0.
  if (index >= arguments.size()) return 0;
  const Json& value = arguments.at(index);
  if (value.is_number()) return value.get<double>();
  if (value.is_null()) return std::numeric_limits<double>::quiet_NaN();
  return 0;
}

}  // namespace

std::pair<std::string, std::string> file_version_answers(std::string_view file_version) {
  std::uint16_t numbers[4] = {};
  const char* at = file_version.data();
  const char* end = file_version.data() + file_version.size();
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (at == end || *at != '.') return {std::string(kUnknown), std::string(kUnknown)};
      ++at;
    }
    // Parses into 16 bits, so 65536 is out of range and fails; a sign or a missing digit fails
    // too. Leading zeros are accepted and vanish when the number is printed again.
    auto [next, ec] = std::from_chars(at, end, numbers[i]);
    if (ec != std::errc() || next == at) return {std::string(kUnknown), std::string(kUnknown)};
    at = next;
  }
  if (at != end) return {std::string(kUnknown), std::string(kUnknown)};
  return {std::to_string(numbers[3]),
          std::to_string(numbers[0]) + "." + std::to_string(numbers[1]) + "." + std::to_string(numbers[2])};
}

// Clears the flag before it takes the lock, so a notifier that has already copied the callback
// still sees the closed gate at its second check. A callback already running keeps its own
// reference and may finish after this returns.
void PowerEventSubscription::Gate::close() {
  alive->store(false);
  std::lock_guard lock(mutex);
  callback.reset();
}

// Returns true for a new registration, false when this generation is already running, and an error
// when the watcher could not register. Another generation replaces the running one, which is
// stopped first, so if the new registration then fails there is no subscription left.
Result<bool> PowerEventSubscription::start(const std::string& generation, const Watcher& watcher,
                                           Callback callback) {
  if (gate_) {
    if (generation_ == generation && gate_->alive->load()) return false;
    stop();
  }
  // Made before the watcher is called, because a notification may arrive before registration has
  // returned. `notify` holds the gate and not the subscription, so a late call stays valid after
  // the subscription is gone.
  auto gate = std::make_shared<Gate>();
  gate->callback = std::make_shared<Callback>(std::move(callback));
  auto notify = [gate] {
    if (!gate->alive->load()) return;
    std::shared_ptr<Callback> callback;
    {
      // The lock covers just the copy of the pointer. Running the callback under it would make
      // close() wait for the callback, and a callback that stops its own subscription would
      // deadlock.
      std::lock_guard lock(gate->mutex);
      callback = gate->callback;
    }
    // The gate may have closed between the first check and the copy.
    if (!callback || !gate->alive->load()) return;
    // The platform's thread that called us must not see a failure.
    try {
      (*callback)(gate->alive);
    } catch (...) {
    }
  };
  // A starting value that the watcher's answer replaces.
  Result<Revoke> revoker = make_error("invalid_argument", "power event registration failed");
  try {
    revoker = watcher(notify);
  } catch (...) {
    // The watcher may have handed `notify` on before it threw; with the gate closed, such a call
    // does nothing.
    gate->close();
    throw;
  }
  if (!revoker.ok()) {
    gate->close();
    return std::move(revoker).error();
  }
  // Without a revoke function stop() could not end the registration, so this counts as a failure.
  if (!*revoker) {
    gate->close();
    return make_error("invalid_argument", "power event registration returned an empty revoke");
  }
  // The members are set only after every check has passed, so a failed start leaves `gate_` null
  // and the object ready for another start.
  revoker_ = std::move(revoker).value();
  generation_ = generation;
  gate_ = std::move(gate);
  return true;
}

// Closes the gate before revoking, so notifications that arrive during the revoke are dropped.
// Returns false when nothing was running, which makes a repeated stop harmless.
bool PowerEventSubscription::stop() {
  if (!gate_) return false;
  gate_->close();
  if (revoker_) revoker_();
  revoker_ = nullptr;
  gate_.reset();
  generation_.clear();
  return true;
}

// One thread and room for 8 waiting tasks, shared by every module in the process and created at
// first use. The single thread keeps a read that follows a write from overtaking it.
modules::BoundedExecutor& brightness_executor() {
  static modules::BoundedExecutor executor(1, 8);
  return executor;
}

namespace {

// The module's state behind the method table. Callbacks that other threads keep capture copies of
// members, not `this`, so none of them needs the object to be alive.
class DeviceInfoCxx {
 public:
  DeviceInfoCxx(const modules::ModuleContext& context, DeviceInfoOptions options)
      : installed_(registry_or_default(options)),
        context_(context.events),
        identity_(options.root),
        power_(options.root),
        wakeLockBus_(std::move(options.wake_lock_bus)),
        fileVersion_(options.file_version.value_or(VANTORIX_FILE_VERSION)),
        recordIdentity_(options.record_identity ? std::move(options.record_identity) : diagnostics_identity_recorder()),
        debugOutput_(options.debug_output ? std::move(options.debug_output)
                                          : std::function<void(const std::string&)>(platform::debug_output)),
        archEntry_(options.arch_entry ? std::move(options.arch_entry) : std::function<char*()>(device_info_get_arch_json)) {
    // A queue that cannot be made is tolerated: `dispatcher_` stays null, power events are then
    // dropped with a debug line, and the other methods work as usual.
    auto queue = modules::SerialTaskQueue::make();
    if (queue.ok()) dispatcher_ = std::make_shared<modules::SerialTaskQueue>(std::move(queue).value());
  }
  DeviceInfoCxx(const DeviceInfoCxx&) = delete;
  DeviceInfoCxx& operator=(const DeviceInfoCxx&) = delete;

  // Ends the sources of work before the things that work uses. The subscriptions go first so that
  // no new events are posted, then the brightness flag is cleared so that waiting tasks leave
  // without settling their promises, and then the wake lock, the emitter and the app listing are
  // let go.
  ~DeviceInfoCxx() {
    lowPower_.stop();
    battery_.stop();
    brightnessAlive_->store(false);
    wakeLock_.reset();
    context_.reset();
    installed_.shutdown();
  }

  std::string getVersionCode() const { return file_version_answers(fileVersion_).first; }
  std::string getVersionName() const { return file_version_answers(fileVersion_).second; }
  // Without package identity there is no display name to give.
  std::string getAppName() const { return std::string(kUnknown); }

  // Joins the first three numbers of the kernel version, so 6, 1 and 0 give "6.1.0". An unreadable
  // version gives "0.0.0", which still has the form of a version.
  std::string getSystemVersion() const {
    auto version = identity_.kernel_version();
    if (!version) return std::string(kNoSystemVersion);
    return std::to_string((*version)[0]) + "." + std::to_string((*version)[1]) + "." + std::to_string((*version)[2]);
  }

  std::string getDeviceName() const {
    auto name = identity_.host_name();
    if (!name.ok()) return std::string(kUnknown);
    // The cut may split a character: after 14 ASCII letters, a two-byte letter loses its second
    // half. The repair therefore comes after the cut and turns the broken half into U+FFFD.
    std::string cut = name->substr(0, kComputerNameLength);
    return lossy(cut);
  }

  std::string getDeviceModel() const {
    auto text = identity_.read(platform::kProductNameFile, kRegistryTextCapacity);
    if (!text.ok()) return std::string(kNoDeviceModel);
    auto model = registry_text(std::move(text).value());
    // Emptiness is judged after trimming, so a file that holds just a line end also gives the
    // default name.
    return model.empty() ? std::string(kNoDeviceModel) : lossy(model);
  }

  // Turns the native entry's JSON answer into a resolved text or a rejection, and records the
  // outcome before it settles the promise. Rejections carry an empty code, so the message is what
  // tells them apart.
  void getArch(const Promise& promise) const {
    IdentityReporter reporter(recordIdentity_);
    auto failed = [&](const char* reason, const std::string& message) {
      reporter.report({"none", "callback", "failed", reason, "none", std::nullopt});
      promise.reject("", message);
    };
    try {
      OwnedNativeString text(archEntry_());
      if (!text.has_value()) return failed("empty_output", "device_info_get_arch_json returned null");
      nlohmann::json document;
      // Caught on its own so that broken JSON is recorded as "parse_failed". A member of the wrong
      // kind throws later and reaches the outer handler, which records "exception".
      try {
        document = nlohmann::json::parse(text.view());
      } catch (const nlohmann::json::exception& error) {
        return failed("parse_failed", error.what());
      }
      if (!document.is_object()) return failed("parse_failed", "device_info_get_arch_json answer is not an object");
      // Read as the kinds they are: an "ok" that is no boolean, or an "error"
      // that is no text, fails the reading with the reader's own message.
      const auto ok = document.find("ok");
      // A missing "ok" counts as a failure. {"ok":true,"value":"x64"} resolves with "x64", and a
      // success without "value" resolves with empty text.
      if (ok != document.end() && ok->get<bool>()) {
        const auto value = document.find("value");
        // Read first: a value that is no text fails, and then no success may stand in the record.
        std::string architecture = value == document.end() ? std::string() : value->get<std::string>();
        reporter.report({"firmware", "returned", "success", "selected", "none", std::nullopt});
        return (void)promise.resolve(std::move(architecture));
      }
      const auto error = document.find("error");
      // An "error" that is missing or empty is replaced by a general message, so the rejection
      // always says something.
      std::string message = error != document.end() ? error->get<std::string>() : "";
      failed("native_failure", message.empty() ? "device_info_get_arch_json failed" : message);
    } catch (const std::exception& error) {
      failed("exception", error.what());
    } catch (...) {
      failed("native_failure", "device-info: unknown error");
    }
  }

  // Prefers the preset id and otherwise reads the machine's id file. Each outcome is recorded
  // before the promise settles, and the id itself goes only into the final "returned" record.
  void getDeviceId(const Promise& promise) const {
    IdentityReporter reporter(recordIdentity_);
    const std::string preset = modules::preset_device_id();
    if (!preset.empty()) {
      reporter.report({"none", "select", "success", "existing_value", "none", std::nullopt});
      reporter.report({"none", "returned", "success", "selected", "none", std::nullopt, preset.c_str()});
      return (void)promise.resolve(preset);
    }
    auto read = identity_.read(platform::kMachineIdFile, kRegistryTextCapacity);
    // A file that could not be opened and one that failed while being read get different records
    // and messages.
    if (!read.ok() && read.error().opening) {
      reporter.report({"firmware", "file_read", "failed", "unavailable", "none", read.error().error});
      return (void)promise.reject("", "Failed to open Cryptography registry key");
    }
    if (!read.ok()) {
      reporter.report({"firmware", "file_read", "failed", "read_failed", "none", read.error().error});
      return (void)promise.reject("", "Failed to read MachineGuid from registry");
    }
    const std::string guid = registry_text(std::move(read).value());
    // A broken id is refused here, not repaired as names are: replacing bad bytes could turn two
    // different ids into the same text.
    if (guid.empty() || !is_valid_utf8(guid)) {
      // No system call failed in this case, so the error number is 0.
      reporter.report({"firmware", "file_read", "failed", "invalid_data", "none", 0});
      return (void)promise.reject("", "Failed to read MachineGuid from registry");
    }
    reporter.report({"firmware", "file_read", "success", "none", "existing", std::nullopt});
    reporter.report({"firmware", "candidate", "success", "none", "existing", std::nullopt});
    reporter.report({"firmware", "returned", "success", "selected", "existing", std::nullopt, guid.c_str()});
    promise.resolve(guid);
  }

  void getInstalledApps(bool include_system, bool include_icons, Promise promise) {
    installed_.getInstalledApps(include_system, include_icons, std::move(promise));
  }

  // Resolves even when the action fails; the failure is told inside the JSON envelope. Brightness
  // goes to the worker, so its promise settles later, while the other actions are answered before
  // this returns.
  void readDeviceSetting(const std::string& action, double value, const Promise& promise) {
    if (action == "getBrightness" || action == "setBrightness") {
      return submitBrightness(action == "setBrightness", value, promise, kSettingFallback);
    }
    try {
      promise.resolve(compact(setting(action)));
    } catch (...) {
      promise.resolve(std::string(kSettingFallback));
    }
  }

  // Brightness is passed on with no write flag, which selects the status form of the answer
  // instead of the setting envelope.
  void readDeviceStatus(const std::string& topic, const Promise& promise) {
    if (topic == "brightness") return submitBrightness(std::nullopt, 0, promise, kStatusFallback);
    try {
      promise.resolve(compact(status_reading(power_, topic)));
    } catch (...) {
      promise.resolve(std::string(kStatusFallback));
    }
  }

  // Ignores an empty generation and a topic it does not know. There is no promise to reject, so a
  // failed subscription shows up only in the debug output.
  void startDeviceStatusMonitoring(const std::string& topic, const std::string& generation) {
    if (!context_ || generation.empty()) return;
    try {
      if (topic == "battery") {
        // The watcher gets its own copy of `power_`. A result of false, meaning this generation
        // was already running, is not an error and stays silent.
        auto started = battery_.start(
            generation, [power = power_](std::function<void()> notify) { return power.watch_power_supplies(notify); },
            EmitPowerStatus(topic, generation));
        if (!started.ok()) debugOutput_("DeviceInfo: failed to subscribe to power events\n");
      } else if (topic == "lowPowerMode") {
        auto started = lowPower_.start(
            generation, [power = power_](std::function<void()> notify) { return power.watch_energy_saver(notify); },
            EmitPowerStatus(topic, generation));
        if (!started.ok()) debugOutput_("DeviceInfo: failed to subscribe to power events\n");
      }
    } catch (...) {
      debugOutput_("DeviceInfo: failed to subscribe to power events\n");
    }
  }

  // Stops a topic only for the generation that is running. A late stop for "g1" that arrives after
  // "g2" has started must not end the newer subscription.
  void stopDeviceStatusMonitoring(const std::string& topic, const std::string& generation) {
    PowerEventSubscription* holder = topic == "battery" ? &battery_ : topic == "lowPowerMode" ? &lowPower_ : nullptr;
    if (holder != nullptr && holder->running() && holder->generation() == generation) holder->stop();
  }

 private:
  // Static because it runs while the first member is being initialised, before the rest of the
  // object exists.
  static platform::RegistryStore registry_or_default(const DeviceInfoOptions& options) {
    if (options.registry) return *options.registry;
    auto store = platform::RegistryStore::open_default();
    if (store.ok()) return *store;
    // Without a user folder only the machine's registrations can be read.
    return platform::RegistryStore("/nonexistent/vantorix-user-registry", "/var/lib/vantorix/registry");
  }

  Reading setting(const std::string& action) {
    if (action == "getBatteryInfo") {
      // A machine without a battery is a success with its own reading, not a failure.
      auto battery = battery_reading(power_.power_status());
      return success_envelope(battery ? std::move(*battery) : no_battery_reading());
    }
    // When the state cannot be told, the answer is false.
    if (action == "isLowPowerMode") return success_envelope(energy_saver_reading(power_).value_or(false));
    if (action == "acquireWakeLock") {
      // The lock is not counted: a second acquire succeeds without taking another, and one release
      // ends it however often it was acquired.
      if (!wakeLock_) {
        auto program = platform::program_path();
        auto held = platform::inhibit_sleep({program.ok() ? program->stem().string() : "VantorixApp",
                                             std::string(kWakeLockReason), wakeLockBus_});
        if (!held.ok()) return failure_envelope("UNAVAILABLE", "Unable to keep the system awake");
        // The system stays awake as long as this descriptor is open, so dropping the pointer is
        // what ends the lock.
        wakeLock_ = std::make_shared<UniqueFd>(std::move(held).value());
      }
      return success_envelope(nullptr);
    }
    if (action == "releaseWakeLock") {
      // Succeeds as well when no lock is held.
      wakeLock_.reset();
      return success_envelope(nullptr);
    }
    // Known actions that have no counterpart here answer UNSUPPORTED, which lets the bundle tell
    // them from a misspelt action, answered below with INVALID_ARGUMENT.
    if (action == "isBatteryOptimizationEnabled" || action == "openBatteryOptimizationSettings") {
      return failure_envelope("UNSUPPORTED", "Battery optimization is only available on Android");
    }
    if (action == "getPowerManagerInfo" || action == "openPowerManagerSettings") {
      return failure_envelope("UNSUPPORTED", "Power manager settings are only available on Android");
    }
    return failure_envelope("INVALID_ARGUMENT", "Unknown device setting action");
  }

  // `write`: none for the status form, else whether it sets the brightness.
  void submitBrightness(std::optional<bool> write, double value, const Promise& promise,
                        std::string_view fallback) {
    // A local copy, since the task may run after the module is destroyed.
    auto alive = brightnessAlive_;
    // Used when the task cannot be queued, so the caller gets an answer at once instead of a
    // pending promise.
    auto fall_back = [alive, promise, fallback] {
      if (alive->load()) promise.resolve(std::string(fallback));
    };
    try {
      if (!alive->load()) return;
      auto task = [alive, promise, fallback, write, value, power = power_] {
        // The module may have gone while the task waited; the promise is then left unsettled.
        if (!alive->load()) return;
        std::string answer;
        try {
          // Non-finite values must be sorted out before the clamp, which would let NaN through.
          // Finite ones are pulled into range, so 1.7 becomes 1.0 and -0.2 becomes 0.0. A read
          // passes no target.
          if (!write) {
            answer = compact(status_reading(power, "brightness"));
          } else if (*write && !std::isfinite(value)) {
            answer = compact(failure_envelope("INVALID_ARGUMENT", "Brightness must be finite"));
          } else {
            const std::optional<double> target =
                *write ? std::optional<double>(std::clamp(value, 0.0, 1.0)) : std::nullopt;
            auto fraction = brightness_control(power, target);
            if (!fraction) {
              answer = compact(failure_envelope("UNSUPPORTED", kBrightnessUnsupported));
            } else {
              // A write answers with null and not with the brightness reached.
              answer = compact(success_envelope(*write ? Reading(nullptr) : brightness_reading(*fraction)));
            }
          }
        } catch (...) {
          answer = std::string(fallback);
        }
        // Checked again because the display may take a while to answer and the module may have
        // been destroyed meanwhile.
        if (alive->load()) promise.resolve(std::move(answer));
      };
      // A full queue returns false. `fall_back` has its own copy of the promise, so moving the
      // task away does not affect it.
      if (!brightness_executor().trySubmit(std::move(task))) fall_back();
    } catch (...) {
      fall_back();
    }
  }

  // The emission callback of a subscription: posts the event to the module's
  // dispatcher, where it is built and sent only while the gate stays open.
  PowerEventSubscription::Callback EmitPowerStatus(const std::string& topic, const std::string& generation) {
    // Captures everything by copy, since the callback runs on the platform's thread and may still
    // be running when the module is destroyed.
    return [dispatcher = dispatcher_, events = context_, power = power_, debug = debugOutput_, topic,
            generation](const PowerEventSubscription::Alive& alive) {
      // The status is read when the emission runs, not when the change was noticed, so the event
      // carries the state at that time. The generation goes along so that a listener can match the
      // event to its subscription.
      auto emission = [events, power, debug, topic, generation, alive] {
        // A stop between posting and running drops the event here.
        if (!alive->load()) return;
        try {
          const Reading event{{"generation", generation}, {"reading", status_reading(power, topic)}, {"topic", topic}};
          // The event crosses as one JSON text, not as an object.
          events->emit(kDeviceStatusEvent, Json(event.dump()));
        } catch (...) {
          debug("DeviceInfo: failed to read power event status\n");
        }
      };
      bool posted = false;
      try {
        // A missing dispatcher, a refused post and a throw all leave `posted` false and share the
        // one message below.
        posted = dispatcher && dispatcher->post(std::move(emission));
      } catch (...) {
      }
      if (!posted) {
        debug("DeviceInfo: failed to queue power event\n");
      }
    };
  }

  InstalledAppsWindows installed_;
  std::shared_ptr<modules::EventEmitter> context_;
  std::shared_ptr<UniqueFd> wakeLock_;
  // Shared with queued brightness tasks, which may outlive the module. It goes from true to false
  // once, in the destructor.
  std::shared_ptr<std::atomic<bool>> brightnessAlive_ = std::make_shared<std::atomic<bool>>(true);
  PowerEventSubscription battery_;
  PowerEventSubscription lowPower_;

  platform::SystemIdentity identity_;
  platform::DevicePower power_;
  std::string wakeLockBus_;
  std::string fileVersion_;
  IdentityRecorder recordIdentity_;
  std::function<void(const std::string&)> debugOutput_;
  std::function<char*()> archEntry_;
  // Where emissions run: the module's stand-in for the bundle's thread.
  std::shared_ptr<modules::SerialTaskQueue> dispatcher_;
};

// The answer is computed anew at each call, on the calling thread. There is no way to reject, so
// `answer` has to express failure in its text, as "unknown" does.
Method text_method(std::string name, std::function<std::string()> answer) {
  return Method::promise(std::move(name), std::nullopt,
                         [answer = std::move(answer)](const Arguments&, Promise promise) { promise.resolve(answer()); });
}

// Constructing this object registers the module under its name when the program loads. Nothing
// refers to it afterwards, hence the attribute. Modules made this way use the default options.
[[maybe_unused]] const modules::AttributedModule kRegistration(std::string(kDeviceInfoModuleName),
                                                               [](const modules::ModuleContext& context) {
                                                                 return make_device_info_module(context);
                                                               });

}  // namespace

modules::ModuleDefinition make_device_info_module(const modules::ModuleContext& context, DeviceInfoOptions options) {
  // Each handler that needs the module holds a reference to it, so it is destroyed with the last
  // of those handlers, and its destructor then ends the subscriptions and the wake lock.
  auto module = std::make_shared<DeviceInfoCxx>(context, std::move(options));
  modules::ModuleDefinition definition;
  definition.name = std::string(kDeviceInfoModuleName);
  definition.methods = {
      text_method("getVersionCode", [module] { return module->getVersionCode(); }),
      text_method("getVersionName", [module] { return module->getVersionName(); }),
      text_method("getAppName", [module] { return module->getAppName(); }),
      text_method("getSystemVersion", [module] { return module->getSystemVersion(); }),
      Method::promise("getArch", std::nullopt, [module](const Arguments&, Promise promise) { module->getArch(promise); }),
      text_method("getDeviceName", [module] { return module->getDeviceName(); }),
      text_method("getDeviceModel", [module] { return module->getDeviceModel(); }),
      Method::promise("getDeviceId", std::nullopt,
                      [module](const Arguments&, Promise promise) { module->getDeviceId(promise); }),
      Method::promise("getInstalledApps", std::nullopt,
                      [module](const Arguments& arguments, Promise promise) {
                        module->getInstalledApps(boolean_argument(arguments, 0), boolean_argument(arguments, 1),
                                                 std::move(promise));
                      }),
      Method::promise("readDeviceSetting", std::nullopt,
                      [module](const Arguments& arguments, Promise promise) {
                        module->readDeviceSetting(arguments.text_or_empty(0), number_argument(arguments, 1),
                                                  promise);
                      }),
      Method::promise("readDeviceStatus", std::nullopt,
                      [module](const Arguments& arguments, Promise promise) {
                        module->readDeviceStatus(arguments.text_or_empty(0), promise);
                      }),
      Method::sync("calculateDeviceCpuUsage", std::nullopt,
                   [](const Arguments& arguments) -> Result<Json> {
                     // Depends on its two arguments alone and therefore answers synchronously
                     // without the module.
                     return Json(device_info_cpu_usage_percent(number_argument(arguments, 0),
                                                               number_argument(arguments, 1)));
                   }),
      Method::fire("startDeviceStatusMonitoring", std::nullopt,
                   [module](const Arguments& arguments) {
                     module->startDeviceStatusMonitoring(arguments.text_or_empty(0), arguments.text_or_empty(1));
                   }),
      Method::fire("stopDeviceStatusMonitoring", std::nullopt,
                   [module](const Arguments& arguments) {
                     module->stopDeviceStatusMonitoring(arguments.text_or_empty(0), arguments.text_or_empty(1));
                   }),
      Method::fire("addListener", std::nullopt, [](const Arguments&) {}),
      Method::fire("removeListeners", std::nullopt, [](const Arguments&) {}),
  };
  return definition;
}

modules::PackageProvider device_info_package_provider() { return modules::attributed_modules_provider(); }

}  // namespace vx::device
