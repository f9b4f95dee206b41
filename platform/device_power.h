#pragma once
// The machine's power and display state, read from the kernel's files under a
// root folder ("/" for the machine; tests point it at a tree of their own):
// power supplies (/sys/class/power_supply), the energy saver
// (/sys/firmware/acpi/platform_profile), the first backlight
// (/sys/class/backlight) and memory pressure (/proc/pressure/memory); and
// change notices for the first two. Readings keep no state and may run on
// any thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/result.h"

namespace vx::platform {

// The power status in the platform's form (its system power status record).
struct SystemPowerStatus {
  std::uint8_t ac_line_status = 255;        // 0 offline, 1 online, 255 unknown
  std::uint8_t battery_flag = 255;          // 1 high, 2 low, 4 critical, 8 charging, 128 no battery, 255 unknown
  std::uint8_t battery_life_percent = 255;  // 0 to 100, 255 unknown
  std::uint8_t system_status_flag = 0;      // 1 battery saver on
  bool operator==(const SystemPowerStatus&) const = default;
};

// The energy saver in the platform's numbering.
enum class EnergySaverStatus { kDisabled = 0, kOff = 1, kOn = 2 };

// A display's brightness control: its range and current value.
struct BrightnessRange {
  std::uint32_t minimum = 0;
  std::uint32_t current = 0;
  std::uint32_t maximum = 0;
};

class DevicePower {
 public:
  explicit DevicePower(std::filesystem::path root = "/") : root_(std::move(root)) {}
  const std::filesystem::path& root() const { return root_; }

  // Supplies of type "Mains", "USB" or "Wireless" decide the AC line (online
  // when one is; without any, online on a machine without a battery and
  // unknown on one with);
  // batteries that power the system (scope not "Device", present) give the
  // charge (their mean "capacity") and the flags. None when the folder
  // cannot be read.
  std::optional<SystemPowerStatus> power_status() const;

  // "low-power" is on, any other profile off; an error when there is no
  // profile to read.
  Result<EnergySaverStatus> energy_saver() const;

  // The first backlight by name: 0 to max_brightness, current from
  // actual_brightness (else brightness). None without one.
  std::optional<BrightnessRange> brightness() const;
  // Writes the first backlight's brightness; false when it cannot.
  bool set_brightness(std::uint32_t value) const;

  // The "some" share of the last 10 seconds, in percent; none when the
  // pressure file cannot be read.
  std::optional<double> memory_pressure() const;

  // Until the returned function is called, `notify` runs (on a thread of its
  // own, "power-watch") after each change of the power supplies, or of the
  // energy saver. On "/" the supplies are watched through the kernel's
  // device events and the profile through its attribute notice; under
  // another root, the tree's files through inotify.
  using Revoke = std::function<void()>;
  Result<Revoke> watch_power_supplies(std::function<void()> notify) const;
  Result<Revoke> watch_energy_saver(std::function<void()> notify) const;

 private:
  std::filesystem::path root_;
};

// A share of "some avg10" at or above this is the platform's low-memory signal.
inline constexpr double kMemoryPressureWarning = 10.0;

// The "some avg10" figure of a pressure file's text.
std::optional<double> parse_memory_pressure(std::string_view text);

// CPU time of the whole process (user and system, all threads), in
// microseconds; none when it cannot be read.
std::optional<std::uint64_t> process_cpu_time_us();

}  // namespace vx::platform
