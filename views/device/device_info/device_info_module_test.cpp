#include "views/device/device_info/device_info_module.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>

#include "common/atomic_file.h"
#include "common/ffi.h"
#include "common/uuid.h"
#include "modules/device_identity.h"
#include "platform/system_identity.h"
#include "testing/peers/peers.h"
#include "testing/peers/waits.h"
#include "views/device/device_info/installed_apps.h"
#include "views/device/testing/fake_bus.h"

namespace vx::device {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using modules::Json;

// The module's events as the host would send them.
class RecordedEvents final : public modules::EventEmitter {
 public:
  void emit(std::string_view event, Json payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), std::move(payload));
    changed_.notify_all();
  }
  std::vector<std::pair<std::string, Json>> wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 120s, [&] { return events_.size() >= count; });
    return events_;
  }
  std::vector<std::pair<std::string, Json>> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, Json>> events_;
};

struct Report {
  std::string operation, platform, provider, source, stage, outcome, reason, persistence;
  std::optional<std::pair<std::string, std::int64_t>> error;
  std::optional<std::string> device_id;
};

class DeviceInfoTest : public ::testing::Test {
 protected:
  void TearDown() override { modules::set_preset_device_id(""); }

  void write(const std::string& relative, const std::string& text) const {
    const fs::path path = dir_.path() / relative;
    fs::create_directories(path.parent_path());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
  }

  DeviceInfoOptions options() {
    DeviceInfoOptions options;
    options.root = dir_.path();
    options.registry = platform::RegistryStore(dir_.path() / "HKCU", dir_.path() / "HKLM");
    options.wake_lock_bus = "unix:path=" + (dir_.path() / "no-bus").string();
    options.record_identity = [this](const DeviceIdentityReport& r) {
      std::lock_guard lock(mutex_);
      Report copy{r.operationId, r.identityPlatform, r.identityProvider, r.identitySource, r.identityStage,
                  r.outcome,     r.identityReason,   r.identityPersistence, std::nullopt, std::nullopt};
      EXPECT_EQ(r.version, 1u);
      if (r.hasError == 1) copy.error = std::make_pair(std::string(r.errorDomain), r.errorCode);
      if (r.deviceId != nullptr) copy.device_id = r.deviceId;
      reports_.push_back(copy);
    };
    options.debug_output = [this](const std::string& line) {
      std::lock_guard lock(mutex_);
      debug_.push_back(line);
    };
    return options;
  }

  modules::ModuleDefinition module(DeviceInfoOptions chosen) {
    return make_device_info_module(modules::ModuleContext{events_}, std::move(chosen));
  }

  static Result<Json> call(const modules::ModuleDefinition& definition, std::string_view method,
                           Json arguments = Json::array()) {
    auto promised = std::make_shared<std::promise<Result<Json>>>();
    auto future = promised->get_future();
    const auto* found = definition.find(method);
    if (found == nullptr) return make_error("missing", std::string(method));
    modules::Arguments args(std::move(arguments), {});
    if (found->is_sync()) return std::get<modules::SyncHandler>(found->handler)(args);
    if (!found->is_promise()) {
      std::get<modules::VoidHandler>(found->handler)(args);
      return Json(nullptr);
    }
    modules::Promise promise([promised](Result<Json> outcome) { promised->set_value(std::move(outcome)); });
    std::get<modules::PromiseHandler>(found->handler)(args, promise);
    if (future.wait_for(120s) != std::future_status::ready) return make_error("timeout", "never settled");
    return future.get();
  }
  static std::string text(const modules::ModuleDefinition& definition, std::string_view method,
                          Json arguments = Json::array()) {
    auto answer = call(definition, method, std::move(arguments));
    if (!answer.ok()) return "<" + answer.error().code + ": " + answer.error().message + ">";
    return answer->is_string() ? answer->get<std::string>() : answer->dump();
  }

  std::vector<Report> reports() {
    std::lock_guard lock(mutex_);
    return std::exchange(reports_, {});
  }
  std::vector<std::string> debug_lines() {
    std::lock_guard lock(mutex_);
    return debug_;
  }

  vx::testing::TempDir dir_{"vx-device-info"};
  std::shared_ptr<RecordedEvents> events_ = std::make_shared<RecordedEvents>();
  std::mutex mutex_;
  std::vector<Report> reports_;
  std::vector<std::string> debug_;
};

TEST_F(DeviceInfoTest, IdentityAnswersAndTheirFallBacks) {
  auto with = [this](std::optional<std::string> version) {
    auto o = options();
    o.file_version = std::move(version);
    return module(std::move(o));
  };
  auto versioned = with("2.5.3.417");
  EXPECT_EQ(text(versioned, "getVersionCode"), "417");
  EXPECT_EQ(text(versioned, "getVersionName"), "2.5.3");
  EXPECT_EQ(text(versioned, "getAppName"), "unknown");
  for (const char* bad : {"", "2.5.3", "2.5.3.417.1", "2.5.3.65536", "a.b.c.d", "2.5.3.-1"}) {
    auto unversioned = with(std::string(bad));
    EXPECT_EQ(text(unversioned, "getVersionCode"), "unknown") << bad;
    EXPECT_EQ(text(unversioned, "getVersionName"), "unknown") << bad;
  }
  EXPECT_EQ(text(with(std::nullopt), "getVersionName"), "3.6.6");

  auto m = module(options());
  utsname names{};
  ASSERT_EQ(::uname(&names), 0);
  auto kernel = platform::parse_kernel_release(names.release);
  ASSERT_TRUE(kernel.has_value());
  EXPECT_EQ(text(m, "getSystemVersion"),
            std::to_string((*kernel)[0]) + "." + std::to_string((*kernel)[1]) + "." + std::to_string((*kernel)[2]));
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(text(m, "getDeviceName"), std::string(host).substr(0, 15));

  struct Model {
    std::optional<std::string> file;
    std::string answer;
  } models[] = {{std::nullopt, "Windows PC"},
                {"", "Windows PC"},
                {"\n", "Windows PC"},
                {"ThinkPad X1 Carbon\n", "ThinkPad X1 Carbon"},
                {std::string("Cut\0here\n", 9), "Cut"},
                {std::string(300, 'm'), "Windows PC"}};
  for (const auto& c : models) {
    fs::remove(dir_.path() / platform::kProductNameFile);
    if (c.file) write(std::string(platform::kProductNameFile), *c.file);
    EXPECT_EQ(text(m, "getDeviceModel"), c.answer);
  }
  EXPECT_EQ(call(m, "addListener", Json::array({"anything", 1, 2})).value(), nullptr);
  EXPECT_EQ(call(m, "removeListeners", Json::array({})).value(), nullptr);
}

TEST_F(DeviceInfoTest, ArchitectureIsTheBuildsAndReportedOnce) {
  auto m = module(options());
  EXPECT_EQ(text(m, "getArch"), "x64");
  auto taken = reports();
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_TRUE(is_hyphenated_uuid(taken[0].operation));
  EXPECT_EQ(taken[0].platform, "windows");
  EXPECT_EQ(taken[0].provider, "device_info");
  EXPECT_EQ(taken[0].source, "firmware");
  EXPECT_EQ(taken[0].stage, "returned");
  EXPECT_EQ(taken[0].outcome, "success");
  EXPECT_EQ(taken[0].reason, "selected");
  EXPECT_EQ(taken[0].persistence, "none");
}

// Every answer the native entry can give: one report each, and a success is
// reported only once the value has been read.
TEST_F(DeviceInfoTest, ArchitectureAnswersOfTheNativeEntry) {
  struct Case {
    std::optional<std::string> native;
    std::string answer;  // a prefix for parser messages
    std::string reason;
  };
  const Case cases[] = {
      {std::nullopt, "<EUNSPECIFIED: device_info_get_arch_json returned null>", "empty_output"},
      {"not json", "<EUNSPECIFIED: [json.exception.parse_error", "parse_failed"},
      {"[1]", "<EUNSPECIFIED: device_info_get_arch_json answer is not an object>", "parse_failed"},
      {R"({"ok":false})", "<EUNSPECIFIED: device_info_get_arch_json failed>", "native_failure"},
      {R"({"ok":false,"error":""})", "<EUNSPECIFIED: device_info_get_arch_json failed>", "native_failure"},
      {R"({"ok":false,"error":"no architecture"})", "<EUNSPECIFIED: no architecture>", "native_failure"},
      {R"({"value":"arm64"})", "<EUNSPECIFIED: device_info_get_arch_json failed>", "native_failure"},
      {R"({"ok":true})", "", "selected"},
      {R"({"ok":true,"value":"arm64"})", "arm64", "selected"},
      {R"({"ok":true,"value":5})", "<EUNSPECIFIED: [json.exception.type_error", "exception"},
      {R"({"ok":1,"value":"arm64"})", "<EUNSPECIFIED: [json.exception.type_error", "exception"},
      {R"({"ok":null})", "<EUNSPECIFIED: [json.exception.type_error", "exception"},
      {R"({"ok":false,"error":7})", "<EUNSPECIFIED: [json.exception.type_error", "exception"},
  };
  for (const auto& c : cases) {
    auto chosen = options();
    chosen.arch_entry = [native = c.native]() -> char* { return native ? ffi_into_c_string(*native) : nullptr; };
    auto m = module(std::move(chosen));
    const std::string answer = text(m, "getArch");
    const std::string label = c.native.value_or("no text");
    if (c.answer.find("[json.exception") == std::string::npos) {
      EXPECT_EQ(answer, c.answer) << label;
    } else {
      EXPECT_EQ(answer.rfind(c.answer, 0), 0u) << label << ": " << answer;
    }
    auto taken = reports();
    ASSERT_EQ(taken.size(), 1u) << label;
    EXPECT_EQ(taken[0].reason, c.reason) << label;
    EXPECT_EQ(taken[0].outcome, c.reason == "selected" ? "success" : "failed") << label;
  }
}

TEST_F(DeviceInfoTest, DeviceIdFromThePresetOrTheMachineId) {
  auto m = module(options());
  using Step = std::tuple<std::string, std::string, std::string, std::string, std::string>;
  auto steps = [](const std::vector<Report>& taken) {
    std::vector<Step> out;
    for (const auto& r : taken) out.emplace_back(r.source, r.stage, r.outcome, r.reason, r.persistence);
    return out;
  };

  // No machine id: the open fails with the system's error.
  EXPECT_EQ(text(m, "getDeviceId"), "<EUNSPECIFIED: Failed to open Cryptography registry key>");
  auto taken = reports();
  EXPECT_EQ(steps(taken), (std::vector<Step>{{"firmware", "file_read", "failed", "unavailable", "none"}}));
  EXPECT_EQ(taken[0].error, std::make_pair(std::string("win32"), std::int64_t{ENOENT}));

  fs::create_directories(dir_.path() / platform::kMachineIdFile);
  EXPECT_EQ(text(m, "getDeviceId"), "<EUNSPECIFIED: Failed to read MachineGuid from registry>");
  taken = reports();
  EXPECT_EQ(steps(taken), (std::vector<Step>{{"firmware", "file_read", "failed", "read_failed", "none"}}));
  EXPECT_EQ(taken[0].error, std::make_pair(std::string("win32"), std::int64_t{EISDIR}));
  fs::remove(dir_.path() / platform::kMachineIdFile);

  write(std::string(platform::kMachineIdFile), "\n");
  EXPECT_EQ(text(m, "getDeviceId"), "<EUNSPECIFIED: Failed to read MachineGuid from registry>");
  taken = reports();
  EXPECT_EQ(steps(taken), (std::vector<Step>{{"firmware", "file_read", "failed", "invalid_data", "none"}}));
  EXPECT_EQ(taken[0].error, std::make_pair(std::string("win32"), std::int64_t{0}));

  write(std::string(platform::kMachineIdFile), "{0B1C2D3E-AAAA}\n");
  EXPECT_EQ(text(m, "getDeviceId"), "{0B1C2D3E-AAAA}");  // as stored, braces and case kept
  taken = reports();
  EXPECT_EQ(steps(taken), (std::vector<Step>{{"firmware", "file_read", "success", "none", "existing"},
                                            {"firmware", "candidate", "success", "none", "existing"},
                                            {"firmware", "returned", "success", "selected", "existing"}}));
  EXPECT_EQ(taken[2].device_id, "{0B1C2D3E-AAAA}");
  EXPECT_EQ(taken[0].operation, taken[2].operation);
  EXPECT_FALSE(taken[0].error.has_value());

  // A preset identifier is answered without looking at the machine.
  modules::set_preset_device_id("preset-id");
  fs::remove(dir_.path() / platform::kMachineIdFile);
  EXPECT_EQ(text(m, "getDeviceId"), "preset-id");
  taken = reports();
  EXPECT_EQ(steps(taken), (std::vector<Step>{{"none", "select", "success", "existing_value", "none"},
                                            {"none", "returned", "success", "selected", "none"}}));
  EXPECT_EQ(taken[1].device_id, "preset-id");
  EXPECT_FALSE(taken[0].device_id.has_value());
}

TEST_F(DeviceInfoTest, SettingsAnswerEnvelopesAndNeverReject) {
  write("sys/class/power_supply/AC/type", "Mains\n");
  write("sys/class/power_supply/AC/online", "1\n");
  write("sys/class/power_supply/BAT0/type", "Battery\n");
  write("sys/class/power_supply/BAT0/status", "Full\n");
  write("sys/class/power_supply/BAT0/capacity", "100\n");
  write("sys/firmware/acpi/platform_profile", "low-power\n");
  auto m = module(options());
  struct Case {
    Json arguments;
    const char* answer;
  } cases[] = {
      {Json::array({"getBatteryInfo"}),
       R"({"ok":true,"value":{"chargingSource":"ac","hasBattery":true,"isCharging":true,"level":100}})"},
      {Json::array({"isLowPowerMode"}), R"({"ok":true,"value":true})"},
      {Json::array({"getBrightness"}),
       R"({"code":"UNSUPPORTED","message":"Display brightness is not supported on this device","ok":false})"},
      {Json::array({"setBrightness", 0.5}),
       R"({"code":"UNSUPPORTED","message":"Display brightness is not supported on this device","ok":false})"},
      {Json::array({"setBrightness", nullptr}),
       R"({"code":"INVALID_ARGUMENT","message":"Brightness must be finite","ok":false})"},
      {Json::array({"getbrightness"}),
       R"({"code":"INVALID_ARGUMENT","message":"Unknown device setting action","ok":false})"},
      {Json::array({}), R"({"code":"INVALID_ARGUMENT","message":"Unknown device setting action","ok":false})"},
      {Json::array({"isBatteryOptimizationEnabled"}),
       R"({"code":"UNSUPPORTED","message":"Battery optimization is only available on Android","ok":false})"},
      {Json::array({"openBatteryOptimizationSettings"}),
       R"({"code":"UNSUPPORTED","message":"Battery optimization is only available on Android","ok":false})"},
      {Json::array({"getPowerManagerInfo"}),
       R"({"code":"UNSUPPORTED","message":"Power manager settings are only available on Android","ok":false})"},
      {Json::array({"openPowerManagerSettings"}),
       R"({"code":"UNSUPPORTED","message":"Power manager settings are only available on Android","ok":false})"},
      {Json::array({"releaseWakeLock"}), R"({"ok":true,"value":null})"},
      {Json::array({"acquireWakeLock"}),
       R"({"code":"UNAVAILABLE","message":"Unable to keep the system awake","ok":false})"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(m, "readDeviceSetting", c.arguments), c.answer) << c.arguments;

  // Without any battery status the battery answer is the no-battery reading.
  fs::remove_all(dir_.path() / "sys/class/power_supply");
  write("sys/class/power_supply", "");
  EXPECT_EQ(text(m, "readDeviceSetting", Json::array({"getBatteryInfo"})),
            R"({"ok":true,"value":{"chargingSource":"none","hasBattery":false,"isCharging":false,"level":null}})");
  EXPECT_EQ(text(m, "readDeviceStatus", Json::array({"battery"})),
            R"({"reason":"System battery status could not be read","status":"unavailable"})");

  write("sys/class/backlight/panel/max_brightness", "100\n");
  write("sys/class/backlight/panel/brightness", "40\n");
  const fs::path level = dir_.path() / "sys/class/backlight/panel/brightness";
  EXPECT_EQ(text(m, "readDeviceSetting", Json::array({"getBrightness", 0.9})),
            R"({"ok":true,"value":{"brightness":0.4,"isAutomatic":false}})");
  struct Write {
    Json value;
    const char* written;
  } writes[] = {{0.25, "25\n"}, {-0.5, "0\n"}, {1.7, "100\n"}};
  for (const auto& w : writes) {
    EXPECT_EQ(text(m, "readDeviceSetting", Json::array({"setBrightness", w.value})), R"({"ok":true,"value":null})");
    EXPECT_EQ(read_file(level).value(), w.written) << w.value;
  }
  EXPECT_EQ(text(m, "readDeviceStatus", Json::array({"brightness"})),
            R"({"status":"available","value":{"brightness":1.0,"isAutomatic":false}})");
  EXPECT_EQ(text(m, "readDeviceStatus", Json::array({"Brightness"})),
            R"({"reason":"Unknown device status topic","status":"unsupported"})");

  struct Usage {
    Json arguments;
    double percent;
  } usages[] = {{Json::array({50, 100}), 50},     {Json::array({250, 100}), 250}, {Json::array({10, 0}), -1},
                {Json::array({nullptr, 100}), -1}, {Json::array({0, 100}), 0},     {Json::array({}), -1},
                {Json::array({10}), -1}};
  for (const auto& u : usages) {
    EXPECT_EQ(call(m, "calculateDeviceCpuUsage", u.arguments).value(), Json(u.percent)) << u.arguments;
  }
}

TEST_F(DeviceInfoTest, TheWakeLockIsOneLogindInhibitorHeldUntilReleased) {
  auto bus = testing::FakeBus::start("logind", dir_.path() / "bus");
  ASSERT_TRUE(bus.ok()) << bus.error().message;
  auto o = options();
  o.wake_lock_bus = bus->address();
  {
    auto m = module(std::move(o));
    EXPECT_EQ(text(m, "readDeviceSetting", Json::array({"acquireWakeLock"})), R"({"ok":true,"value":null})");
    EXPECT_EQ(text(m, "readDeviceSetting", Json::array({"acquireWakeLock"})), R"({"ok":true,"value":null})");
    auto calls = bus->wait_for_calls(1);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["what"], "idle:sleep");
    EXPECT_EQ(calls[0]["mode"], "block");
    EXPECT_EQ(calls[0]["why"], "Keep the display and system awake");
    EXPECT_EQ(text(m, "readDeviceSetting", Json::array({"releaseWakeLock"})), R"({"ok":true,"value":null})");
    EXPECT_EQ(bus->wait_for_calls(2).back()["call"], "released");
    EXPECT_EQ(text(m, "readDeviceSetting", Json::array({"acquireWakeLock"})), R"({"ok":true,"value":null})");
    ASSERT_EQ(bus->wait_for_calls(3).size(), 3u);
  }
  // Teardown lets go of a lock still held.
  auto calls = bus->wait_for_calls(4);
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[3]["call"], "released");
}

TEST_F(DeviceInfoTest, StatusChangesBecomeEventsOfTheLiveGeneration) {
  write("sys/class/power_supply/BAT0/type", "Battery\n");
  write("sys/class/power_supply/BAT0/status", "Discharging\n");
  write("sys/class/power_supply/BAT0/capacity", "50\n");
  write("sys/firmware/acpi/platform_profile", "balanced\n");
  auto m = module(options());
  auto start = [&](const char* topic, const char* generation) {
    ASSERT_TRUE(call(m, "startDeviceStatusMonitoring", Json::array({topic, generation})).ok());
  };
  auto stop = [&](const char* topic, const char* generation) {
    ASSERT_TRUE(call(m, "stopDeviceStatusMonitoring", Json::array({topic, generation})).ok());
  };
  // Ignored: an empty generation, a topic without a change source.
  start("battery", "");
  start("thermal", "T");
  start("battery", "G1");
  start("battery", "G1");  // the same generation keeps the one subscription
  write("sys/class/power_supply/BAT0/status", "Charging\n");
  auto seen = events_->wait_for(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first, "DeviceInfoStatusChanged");
  EXPECT_EQ(seen[0].second,
            R"({"generation":"G1","reading":{"status":"available","value":{"chargingSource":"unknown","hasBattery":true,"isCharging":true,"level":50}},"topic":"battery"})");

  start("battery", "G2");
  stop("battery", "G1");  // not the live generation: nothing happens
  write("sys/class/power_supply/BAT0/capacity", "51\n");
  seen = events_->wait_for(2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(Json::parse(seen[1].second.get<std::string>())["generation"], "G2");

  start("lowPowerMode", "L1");
  write("sys/firmware/acpi/platform_profile", "low-power\n");
  seen = events_->wait_for(3);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2].second, R"({"generation":"L1","reading":{"status":"available","value":true},"topic":"lowPowerMode"})");

  stop("battery", "G2");
  stop("lowPowerMode", "L1");
  write("sys/class/power_supply/BAT0/capacity", "52\n");
  write("sys/firmware/acpi/platform_profile", "balanced\n");
  // A round trip through the dispatcher: everything posted before it has run.
  start("battery", "G3");
  stop("battery", "G3");
  EXPECT_EQ(events_->events().size(), 3u);
  EXPECT_TRUE(debug_lines().empty());
}

TEST_F(DeviceInfoTest, ASubscriptionThatCannotStartIsOnlyADebugLine) {
  write("sys/class/power_supply", "a file where a folder should be");
  auto m = module(options());
  ASSERT_TRUE(call(m, "startDeviceStatusMonitoring", Json::array({"battery", "G"})).ok());
  EXPECT_EQ(debug_lines(), std::vector<std::string>{"DeviceInfo: failed to subscribe to power events\n"});
}

TEST(PowerEventSubscriptionTest, EveryNoticePostsOneEmissionAndAStoppedGateDropsThem) {
  std::function<void()> notify;
  int revoked = 0;
  PowerEventSubscription::Watcher watcher = [&](std::function<void()> n) -> Result<PowerEventSubscription::Revoke> {
    notify = std::move(n);
    return PowerEventSubscription::Revoke([&revoked] { ++revoked; });
  };
  std::vector<std::function<void()>> posted;
  int emitted = 0;
  auto callback = [&](const PowerEventSubscription::Alive& alive) {
    posted.push_back([alive, &emitted] {
      if (alive->load()) ++emitted;
    });
  };
  PowerEventSubscription subscription;
  EXPECT_EQ(subscription.start("G1", watcher, callback).value(), true);
  EXPECT_EQ(subscription.start("G1", watcher, callback).value(), false);
  // Every notice gives one emission, none merged, however fast they come.
  for (int i = 0; i < 1000; ++i) notify();
  ASSERT_EQ(posted.size(), 1000u);
  for (auto& emission : posted) emission();
  EXPECT_EQ(emitted, 1000);
  notify();
  ASSERT_EQ(posted.size(), 1001u);
  auto old_notify = notify;
  EXPECT_TRUE(subscription.stop());
  EXPECT_EQ(revoked, 1);
  posted.back()();  // posted before the stop, run after it
  old_notify();
  EXPECT_EQ(emitted, 1000);
  EXPECT_EQ(posted.size(), 1001u);
  EXPECT_FALSE(subscription.stop());

  // A callback that fails (its post refused by a throw) is not seen by the
  // platform's thread, and the next notice posts again.
  bool failing = true;
  auto flaky = [&](const PowerEventSubscription::Alive& alive) {
    if (failing) throw std::runtime_error("post failed");
    callback(alive);
  };
  ASSERT_TRUE(subscription.start("G3", watcher, flaky).ok());
  EXPECT_NO_THROW(notify());
  failing = false;
  notify();
  ASSERT_EQ(posted.size(), 1002u);
  posted.back()();
  EXPECT_EQ(emitted, 1001);
  EXPECT_TRUE(subscription.stop());

  PowerEventSubscription::Watcher empty = [](std::function<void()>) -> Result<PowerEventSubscription::Revoke> {
    return PowerEventSubscription::Revoke();
  };
  auto refused = subscription.start("G2", empty, callback);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "power event registration returned an empty revoke");
  EXPECT_FALSE(subscription.running());
}

TEST_F(DeviceInfoTest, ABusyBrightnessQueueAnswersTheFallbackAtOnce) {
  // The backlight's level is a pipe: a write blocks the worker until read.
  write("sys/class/backlight/panel/max_brightness", "100\n");
  write("sys/class/backlight/panel/actual_brightness", "10\n");
  const fs::path pipe = dir_.path() / "sys/class/backlight/panel/brightness";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  auto definition = std::make_unique<modules::ModuleDefinition>(module(options()));
  const auto* setting = definition->find("readDeviceSetting");
  const auto* status = definition->find("readDeviceStatus");
  std::vector<std::shared_future<Result<Json>>> futures;
  auto start = [&](const modules::Method* method, Json arguments) {
    auto promised = std::make_shared<std::promise<Result<Json>>>();
    futures.push_back(promised->get_future().share());
    modules::Promise promise([promised](Result<Json> outcome) { promised->set_value(std::move(outcome)); });
    std::get<modules::PromiseHandler>(method->handler)(modules::Arguments(std::move(arguments), {}), promise);
    return futures.back();
  };
  start(setting, Json::array({"setBrightness", 0.5}));
  // Eight items accepted behind the write mean the worker took it out of the
  // queue; until it has, the eighth is refused and tried again.
  for (int accepted = 0; accepted < 8;) {
    auto probe = accepted % 2 ? start(setting, Json::array({"getBrightness"})) : start(status, Json::array({"brightness"}));
    if (probe.wait_for(0s) == std::future_status::ready) {
      futures.pop_back();
      std::this_thread::sleep_for(1ms);
    } else {
      ++accepted;
    }
  }
  auto refused_setting = start(setting, Json::array({"getBrightness"}));
  auto refused_status = start(status, Json::array({"brightness"}));
  ASSERT_EQ(refused_setting.wait_for(120s), std::future_status::ready);
  EXPECT_EQ(vx::testing::get_within_limit(refused_setting, "the refused setting").value(),
            R"({"ok":false,"code":"UNAVAILABLE","message":"Unable to access the device setting"})");
  EXPECT_EQ(vx::testing::get_within_limit(refused_status, "the refused status").value(),
            R"({"status":"unavailable","reason":"Unable to read device status"})");

  // The module goes while its items wait: they end without an answer. The
  // worker may be blocked opening the pipe, or may have taken the write and
  // not yet begun it; a reader held open while the items end lets the write
  // through in either case.
  definition.reset();
  const int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  futures.resize(futures.size() - 2);
  for (auto& future : futures) {
    if (future.wait_for(120s) != std::future_status::ready) {
      ADD_FAILURE() << "an item never ended";
      continue;
    }
    EXPECT_THROW(future.get(), std::future_error);
  }
  ::close(reader);
}

TEST_F(DeviceInfoTest, InstalledAppsOnTheirOwnQueue) {
  platform::RegistryStore registry(dir_.path() / "HKCU", dir_.path() / "HKLM");
  ASSERT_TRUE(registry.create_key(platform::RegistryHive::current_user, std::string(kUninstallKey) + "\\Mine").ok());
  ASSERT_TRUE(registry
                  .set_data(platform::RegistryHive::current_user, std::string(kUninstallKey) + "\\Mine", "DisplayName",
                            platform::RegistryData::text("Mine"))
                  .ok());
  auto m = module(options());
  EXPECT_EQ(text(m, "getInstalledApps", Json::array({false, true})),
            R"([{"iconUri":"","id":"Mine","isSystemApp":false,"name":"Mine","processName":"Mine.exe","version":""}])");

  // A busy worker with 32 waiting refuses the next listing.
  std::mutex gate;
  std::unique_lock hold(gate);
  std::promise<void> entered;
  ASSERT_TRUE(installed_apps_executor().trySubmit([&] {
    entered.set_value();
    std::lock_guard wait(gate);
  }));
  vx::testing::wait_within_limit(entered.get_future(), "the worker's entry");
  const auto* method = m.find("getInstalledApps");
  std::vector<std::shared_future<Result<Json>>> futures;
  for (int i = 0; i < 33; ++i) {
    auto promised = std::make_shared<std::promise<Result<Json>>>();
    futures.push_back(promised->get_future().share());
    modules::Promise promise([promised](Result<Json> outcome) { promised->set_value(std::move(outcome)); });
    std::get<modules::PromiseHandler>(method->handler)(modules::Arguments(Json::array({true, true}), {}), promise);
  }
  ASSERT_EQ(futures.back().wait_for(120s), std::future_status::ready);
  auto refused = vx::testing::get_within_limit(futures.back(), "the refused call");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), (Error{"EUNSPECIFIED", "INSTALLED_APPS_E_QUEUE_BUSY"}));
  hold.unlock();
  for (std::size_t i = 0; i + 1 < futures.size(); ++i) {
    ASSERT_EQ(futures[i].wait_for(120s), std::future_status::ready);
    EXPECT_TRUE(vx::testing::get_within_limit(futures[i], "each queued call").ok());
  }
}

}  // namespace
}  // namespace vx::device
