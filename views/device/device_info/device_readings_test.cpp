/*
 * Checks the readings against a temporary folder laid out like the kernel's sys and proc files,
 * from which DevicePower reads instead of the real machine. Most tests write files, ask for a
 * reading and compare its whole JSON text; others feed values straight to battery_reading, the
 * pressure parser and the CPU percentage. The last two tests start watchers, whose notices are
 * counted by Notices under a lock. The CPU reading and the final test use the real process and
 * machine, so they check only what holds everywhere.
 */
#include "views/device/device_info/device_readings.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

#include "common/atomic_file.h"
#include "testing/peers/peers.h"
#include "views/device/device_info/device_info_native.h"

namespace vx::device {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::SystemPowerStatus;

// A tree of the kernel's files; each write is one plain write, as the kernel's are.
class DeviceTree {
 public:
  DeviceTree() : dir_("vx-device-tree") {}
  const fs::path& root() const { return dir_.path(); }
  void write(const std::string& relative, const std::string& text) const {
    const fs::path path = root() / relative;
    // Folders appear with their first file, so a test can add a new supply or backlight in the
    // middle of its run.
    fs::create_directories(path.parent_path());
    // Truncation matters when a shorter value replaces a longer one: "balanced" written over
    // "low-power" would otherwise keep a stray last character.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // ASSERT macros return only from this function, so the calling test goes on with the failure
    // recorded.
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
  }
  void supply(const std::string& name, std::map<std::string, std::string> attributes) const {
    // Attributes are written in the map's name order, not in the order listed by the caller. The
    // newline is added here, so values are given without one.
    for (const auto& [attribute, value] : attributes) write("sys/class/power_supply/" + name + "/" + attribute, value + "\n");
  }
  platform::DevicePower power() const { return platform::DevicePower(root()); }

 private:
  vx::testing::TempDir dir_;
};

// Rows give the mains state, the battery flag and the percentage in that order; battery_reading
// does not use the fourth number. Expected texts have their members sorted by name because that is
// how the JSON type stores them, so dump can be compared exactly.
TEST(BatteryReadingTest, FollowsThePowerStatusFlags) {
  struct Case {
    std::optional<SystemPowerStatus> status;
    const char* reading;  // null: no reading
  } cases[] = {
      {std::nullopt, nullptr},
      {SystemPowerStatus{1, 255, 50, 0}, nullptr},
      {SystemPowerStatus{1, 128, 255, 0},
       R"({"chargingSource":"none","hasBattery":false,"isCharging":false,"level":null})"},
      {SystemPowerStatus{1, 1, 100, 0}, R"({"chargingSource":"ac","hasBattery":true,"isCharging":true,"level":100})"},
      {SystemPowerStatus{255, 8, 40, 0},
       R"({"chargingSource":"unknown","hasBattery":true,"isCharging":true,"level":40})"},
      {SystemPowerStatus{0, 2, 20, 0}, R"({"chargingSource":"none","hasBattery":true,"isCharging":false,"level":20})"},
      {SystemPowerStatus{0, 0, 255, 0},
       R"({"chargingSource":"none","hasBattery":true,"isCharging":false,"level":null})"},
      {SystemPowerStatus{0, 0, 101, 0}, R"({"chargingSource":"none","hasBattery":true,"isCharging":false,"level":100})"},
      {SystemPowerStatus{0, 0, 254, 0}, R"({"chargingSource":"none","hasBattery":true,"isCharging":false,"level":100})"},
  };
  for (const auto& c : cases) {
    auto reading = battery_reading(c.status);
    if (c.reading == nullptr) {
      EXPECT_FALSE(reading.has_value());
    } else {
      // The optional is dereferenced on the next line, so a missing reading must end the test
      // here.
      ASSERT_TRUE(reading.has_value()) << c.reading;
      EXPECT_EQ(reading->dump(), c.reading);
    }
  }
}

// Follows the whole path from supply files through the power status to the envelope. A missing
// supply folder means a machine without a battery and is still "available", while a plain file in
// the folder's place is a failed read and gives "unavailable".
TEST(DeviceStatusTest, BatteryAndMainsFromThePowerSupplyTree) {
  struct Case {
    const char* name;
    std::function<void(const DeviceTree&)> build;
    const char* status;
  } cases[] = {
      {"desktop without supplies", [](const DeviceTree&) {},
       R"({"status":"available","value":{"chargingSource":"none","hasBattery":false,"isCharging":false,"level":null}})"},
      {"desktop with a mouse battery",
       [](const DeviceTree& t) {
         t.supply("AC", {{"type", "Mains"}, {"online", "1"}});
         // A battery with the scope "Device" belongs to a peripheral, so its 40 percent must not
         // make the desktop look like a laptop.
         t.supply("hidpp_battery_0", {{"type", "Battery"}, {"scope", "Device"}, {"capacity", "40"}});
       },
       R"({"status":"available","value":{"chargingSource":"none","hasBattery":false,"isCharging":false,"level":null}})"},
      {"laptop on mains, full",
       [](const DeviceTree& t) {
         t.supply("AC", {{"type", "Mains"}, {"online", "1"}});
         // The status is "Full", not "Charging"; isCharging is true because the mains supply is
         // online.
         t.supply("BAT0", {{"type", "Battery"}, {"status", "Full"}, {"capacity", "100"}});
       },
       R"({"status":"available","value":{"chargingSource":"ac","hasBattery":true,"isCharging":true,"level":100}})"},
      {"laptop on battery",
       [](const DeviceTree& t) {
         t.supply("AC", {{"type", "Mains"}, {"online", "0"}});
         t.supply("BAT0", {{"type", "Battery"}, {"status", "Discharging"}, {"capacity", "57"}});
       },
       R"({"status":"available","value":{"chargingSource":"none","hasBattery":true,"isCharging":false,"level":57}})"},
      {"charging with no mains supply known",
       [](const DeviceTree& t) { t.supply("BAT1", {{"type", "Battery"}, {"status", "Charging"}, {"capacity", "30"}}); },
       R"({"status":"available","value":{"chargingSource":"unknown","hasBattery":true,"isCharging":true,"level":30}})"},
      {"two batteries, one charge unknown",
       [](const DeviceTree& t) {
         t.supply("AC", {{"type", "Mains"}, {"online", "0"}});
         t.supply("BAT0", {{"type", "Battery"}, {"status", "Discharging"}, {"capacity", "80"}});
         // BAT1 has no capacity file, so the combined level is null; BAT0's 80 alone must not be
         // passed off as the whole charge.
         t.supply("BAT1", {{"type", "Battery"}, {"status", "Discharging"}});
       },
       R"({"status":"available","value":{"chargingSource":"none","hasBattery":true,"isCharging":false,"level":null}})"},
      {"an absent battery slot",
       [](const DeviceTree& t) {
         t.supply("AC", {{"type", "Mains"}, {"online", "1"}});
         // A slot marked as not present counts as no battery, which also makes the source "none"
         // although the mains supply is online.
         t.supply("BAT0", {{"type", "Battery"}, {"present", "0"}});
       },
       R"({"status":"available","value":{"chargingSource":"none","hasBattery":false,"isCharging":false,"level":null}})"},
      {"an unreadable supply folder", [](const DeviceTree& t) { t.write("sys/class/power_supply", "not a folder"); },
       R"({"reason":"System battery status could not be read","status":"unavailable"})"},
  };
  for (const auto& c : cases) {
    // Each row gets a new tree, so supplies from one row cannot show up in the next.
    DeviceTree tree;
    c.build(tree);
    EXPECT_EQ(status_reading(tree.power(), "battery").dump(), c.status) << c.name;
  }
}

TEST(DeviceStatusTest, EnergySaverBrightnessMemoryAndTopics) {
  // One tree and one DevicePower serve the whole test, and later steps build on files left by
  // earlier ones, so their order matters. The power object is made before any file exists, yet it
  // must see every later write.
  DeviceTree tree;
  auto power = tree.power();
  // No profile: the power status's saver flag (never set here) answers.
  EXPECT_EQ(status_reading(power, "lowPowerMode").dump(), R"({"status":"available","value":false})");
  tree.write("sys/firmware/acpi/platform_profile", "low-power\n");
  EXPECT_EQ(status_reading(power, "lowPowerMode").dump(), R"({"status":"available","value":true})");
  tree.write("sys/firmware/acpi/platform_profile", "balanced\n");
  EXPECT_EQ(status_reading(power, "lowPowerMode").dump(), R"({"status":"available","value":false})");

  EXPECT_EQ(status_reading(power, "brightness").dump(),
            R"({"reason":"Display brightness is not supported on this device","status":"unsupported"})");
  // A maximum of 0 makes the range empty; it must come out as unsupported, not as 0 divided by 0.
  tree.write("sys/class/backlight/intel_backlight/max_brightness", "0\n");
  tree.write("sys/class/backlight/intel_backlight/brightness", "0\n");
  EXPECT_EQ(status_reading(power, "brightness").dump(),
            R"({"reason":"Display brightness is not supported on this device","status":"unsupported"})");
  tree.write("sys/class/backlight/intel_backlight/max_brightness", "200\n");
  // The brightness file still holds 0, so 0.25 (50 of 200) shows that actual_brightness is the one
  // read when both exist.
  tree.write("sys/class/backlight/intel_backlight/actual_brightness", "50\n");
  EXPECT_EQ(status_reading(power, "brightness").dump(),
            R"({"status":"available","value":{"brightness":0.25,"isAutomatic":false}})");
  // Above the maximum of 200, so the reading is held at 1.
  tree.write("sys/class/backlight/intel_backlight/actual_brightness", "300\n");
  EXPECT_EQ(brightness_control(power, std::nullopt), 1.0);
  // Half of 200 writes 100 to the brightness file. actual_brightness still says 300, so getting
  // 0.5 back shows that the result follows the written step.
  EXPECT_EQ(brightness_control(power, 0.5), 0.5);
  EXPECT_EQ(vx::read_file(tree.root() / "sys/class/backlight/intel_backlight/brightness").value(), "100\n");
  // Only the first backlight by name is used.
  tree.write("sys/class/backlight/acpi_video0/max_brightness", "10\n");
  tree.write("sys/class/backlight/acpi_video0/brightness", "10\n");
  // Either backlight would give 1 here, since the other one still reads 300 of 200. The next check
  // tells them apart: a quarter of 200 is exactly 50 and would return 0.25, not 0.2.
  EXPECT_EQ(brightness_control(power, std::nullopt), 1.0);
  EXPECT_EQ(brightness_control(power, 0.25), 0.2);  // 10 x 0.25 cut to 2

  EXPECT_EQ(status_reading(power, "memoryPressure").dump(),
            R"({"reason":"System memory notification could not be queried","status":"unavailable"})");
  // The "some" average over ten seconds decides: 12.50 is a warning although the "full" line is
  // all zeros, and 0.40 below is normal.
  tree.write("proc/pressure/memory", "some avg10=12.50 avg60=3.00 avg300=1.00 total=123\nfull avg10=0.00 avg60=0.00 avg300=0.00 total=0\n");
  EXPECT_EQ(status_reading(power, "memoryPressure").dump(),
            R"({"status":"available","value":{"kind":"state","level":"warning"}})");
  tree.write("proc/pressure/memory", "some avg10=0.40 avg60=0.00 avg300=0.00 total=12\n");
  EXPECT_EQ(status_reading(power, "memoryPressure").dump(),
            R"({"status":"available","value":{"kind":"state","level":"normal"}})");

  // These figures come from the running test process, not from the tree, so only their sign can be
  // checked.
  auto cpu = status_reading(power, "cpu");
  EXPECT_EQ(cpu["status"], "available");
  EXPECT_GT(cpu["value"]["cpuTimeMs"].get<double>(), 0);
  EXPECT_GT(cpu["value"]["monotonicTimeMs"].get<double>(), 0);

  EXPECT_EQ(status_reading(power, "thermal").dump(),
            R"({"reason":"Windows does not expose a reliable thermal state","status":"unsupported"})");
  // Matching is exact, so a known topic in another case is as unknown as an empty one.
  for (const char* unknown : {"Battery", "LOWPOWERMODE", "Brightness", "", "disk"}) {
    EXPECT_EQ(status_reading(power, unknown).dump(), R"({"reason":"Unknown device status topic","status":"unsupported"})");
  }
}

// Only a "some" line with a number that is not negative gives a share. The closing newline is
// optional, and a share of 0 is a valid answer, distinct from none.
TEST(DeviceStatusTest, MemoryPressureLines) {
  struct Case {
    const char* text;
    std::optional<double> share;
  } cases[] = {
      {"some avg10=12.50 avg60=3.00 avg300=1.00 total=123\n", 12.5},
      {"some avg10=0.00 avg60=0.00 avg300=0.00 total=0", 0.0},
      {"full avg10=1.00 avg60=0.00 avg300=0.00 total=0\n", std::nullopt},
      {"some avg10=x", std::nullopt},
      {"some avg10=-1.0 avg60=0", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::parse_memory_pressure(c.text), c.share) << c.text;
}

// 250 over 100 stays 250 because the result is not clamped. A cpu delta of 0 is valid, but a wall
// delta of 0 is not. In the last row both inputs are finite and only the quotient overflows, which
// reaches the final check.
TEST(CpuUsageTest, PercentOfTwoDeltas) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double cpu;
    double wall;
    double percent;
  } cases[] = {{50, 100, 50},  {250, 100, 250}, {10, 0, -1},   {10, -5, -1}, {-1, 100, -1},
               {nan, 100, -1}, {10, nan, -1},   {0, 100, 0},   {0, 0, -1},   {inf, 100, -1},
               {10, inf, -1},  {1e308, 1e-308, -1}};
  for (const auto& c : cases) {
    EXPECT_EQ(device_info_cpu_usage_percent(c.cpu, c.wall), c.percent) << c.cpu << " / " << c.wall;
  }
}

// Counts notices and lets a test wait for a number of them.
class Notices {
 public:
  std::function<void()> notify() {
    // The callback keeps a pointer to this object, so a Notices must outlive the watcher that was
    // given it. Watchers may call from another thread, hence the lock.
    return [this] {
      std::lock_guard lock(mutex_);
      ++count_;
      changed_.notify_all();
    };
  }
  bool wait_for(int count) {
    std::unique_lock lock(mutex_);
    // The condition is tested before sleeping, so a notice that came before the call still counts.
    // The count runs from the start of the test and is never reset. The long limit is reached only
    // when a notice fails to come, and the result is then false.
    return changed_.wait_for(lock, 120s, [&] { return count_ >= count; });
  }
  int count() {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

TEST(PowerChangesTest, WritesInTheTreeAreNoticesUntilRevoked) {
  DeviceTree tree;
  // The battery and the profile exist before the watchers start, so the first notices come from
  // changes to files already there.
  tree.supply("BAT0", {{"type", "Battery"}, {"status", "Discharging"}, {"capacity", "50"}});
  tree.write("sys/firmware/acpi/platform_profile", "balanced\n");
  auto power = tree.power();
  Notices supplies;
  Notices saver;
  auto stop_supplies = power.watch_power_supplies(supplies.notify());
  auto stop_saver = power.watch_energy_saver(saver.notify());
  // Both results are called as functions further down, so a failed start has to end the test here.
  ASSERT_TRUE(stop_supplies.ok()) << stop_supplies.error().message;
  ASSERT_TRUE(stop_saver.ok()) << stop_saver.error().message;

  tree.write("sys/class/power_supply/BAT0/status", "Charging\n");
  // Waiting after each write ties it to a notice before the next change is made; the totals asked
  // for therefore rise from 1 to 3.
  ASSERT_TRUE(supplies.wait_for(1));
  tree.supply("AC", {{"type", "Mains"}});  // a supply that appears: its folder is followed
  ASSERT_TRUE(supplies.wait_for(2));
  tree.write("sys/class/power_supply/AC/online", "1\n");
  ASSERT_TRUE(supplies.wait_for(3));
  tree.write("sys/firmware/acpi/platform_profile", "low-power\n");
  ASSERT_TRUE(saver.wait_for(1));
  // It lies in the same folder as the profile, so a watcher that reported every change there would
  // push the saver count past 1 at the end.
  tree.write("sys/firmware/acpi/other", "x\n");  // not the profile

  // Revoking joins the watcher: no notice can come after it.
  (*stop_supplies)();
  (*stop_saver)();
  // Taken after the stop, since the number of supply notices is known only to be at least 3. The
  // saver count is fixed at 1, which covers both the unrelated file and the write after the stop.
  const int supplies_seen = supplies.count();
  tree.write("sys/class/power_supply/BAT0/status", "Full\n");
  tree.write("sys/firmware/acpi/platform_profile", "balanced\n");
  EXPECT_EQ(supplies.count(), supplies_seen);
  EXPECT_EQ(saver.count(), 1);
}

// Without a root, DevicePower uses the machine's own sources. These differ between machines, so
// the test asks only that both watchers start and can be stopped, and makes no claim about
// notices.
TEST(PowerChangesTest, TheMachineSourcesStartAndStop) {
  platform::DevicePower power;
  Notices notices;
  auto supplies = power.watch_power_supplies(notices.notify());
  ASSERT_TRUE(supplies.ok()) << supplies.error().message;
  auto saver = power.watch_energy_saver(notices.notify());
  ASSERT_TRUE(saver.ok()) << saver.error().message;
  (*supplies)();
  (*saver)();
}

}  // namespace
}  // namespace vx::device
