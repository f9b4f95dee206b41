/*
 * Turns raw platform values into JSON readings. status_reading picks a topic, calls the matching
 * reader with the caller's DevicePower, and wraps the result as available or as missing with a
 * reason. The readers signal failure with an empty optional, except the CPU and memory ones, which
 * build the envelope themselves. Nothing is kept between calls.
 */
#include "views/device/device_info/device_readings.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace vx::device {

Reading success_envelope(Reading value) { return Reading{{"ok", true}, {"value", std::move(value)}}; }

Reading failure_envelope(std::string_view code, std::string_view message) {
  return Reading{{"code", code}, {"message", message}, {"ok", false}};
}

Reading status_available(Reading value) { return Reading{{"status", "available"}, {"value", std::move(value)}}; }

Reading status_missing(std::string_view status, std::string_view reason) {
  return Reading{{"reason", reason}, {"status", status}};
}

Reading no_battery_reading() {
  return Reading{{"chargingSource", "none"}, {"hasBattery", false}, {"isCharging", false}, {"level", nullptr}};
}

std::optional<Reading> battery_reading(const std::optional<platform::SystemPowerStatus>& status) {
  // 255 has bit 128 set as well, so it must be ruled out first or an unknown state would read as
  // no battery.
  if (!status || status->battery_flag == 255) return std::nullopt;
  if ((status->battery_flag & 128) != 0) return no_battery_reading();
  const bool on_mains = status->ac_line_status == 1;
  // Mains power counts as charging even without bit 8, so a full battery on mains reports true.
  // Bit 8 without mains gives true with the source "unknown".
  const bool charging = (status->battery_flag & 8) != 0 || on_mains;
  Reading level = nullptr;
  // 255 leaves the level null, while 101 to 254 are cut to 100.
  if (status->battery_life_percent != 255) level = std::min<unsigned>(status->battery_life_percent, 100);
  return Reading{{"chargingSource", on_mains ? "ac" : charging ? "unknown" : "none"},
                 {"hasBattery", true},
                 {"isCharging", charging},
                 {"level", level}};
}

std::optional<bool> energy_saver_reading(const platform::DevicePower& power) {
  // A successful answer is final even when it is not kOn; the power status flag is consulted only
  // if this query fails.
  auto saver = power.energy_saver();
  if (saver.ok()) return *saver == platform::EnergySaverStatus::kOn;
  auto status = power.power_status();
  if (!status) return std::nullopt;
  return status->system_status_flag == 1;
}

std::optional<double> brightness_control(const platform::DevicePower& power, std::optional<double> target) {
  auto range = power.brightness();
  // An empty range is refused here, which keeps the division at the end from being by zero.
  if (!range || range->maximum <= range->minimum) return std::nullopt;
  double current = range->current;
  if (target) {
    const double span = static_cast<double>(range->maximum - range->minimum);
    // The fraction is cut down to a whole step: in a range of 0 to 10, 0.25 gives 2.5, writes 2
    // and returns 0.2, not the 0.25 asked for.
    const auto value = static_cast<std::uint32_t>(std::trunc(span * *target + range->minimum));
    if (!power.set_brightness(value)) return std::nullopt;
    // The result comes from the step just written, without a second query.
    current = value;
  }
  const double minimum = range->minimum;
  const double maximum = range->maximum;
  // A device value outside its own range still gives a fraction from 0 to 1: 300 in a range of 0
  // to 200 gives 1.
  current = std::clamp(current, minimum, maximum);
  return (current - minimum) / (maximum - minimum);
}

Reading brightness_reading(double fraction) { return Reading{{"brightness", fraction}, {"isAutomatic", false}}; }

Reading process_cpu_reading() {
  auto cpu = platform::process_cpu_time_us();
  if (!cpu) return status_missing("unavailable", "Process CPU times could not be read");
  // A steady clock never steps back, so the difference between two readings is usable as a wall
  // delta. Dividing nanoseconds by 1e6 keeps the fraction of a millisecond.
  const auto monotonic = std::chrono::steady_clock::now().time_since_epoch();
  return status_available(
      Reading{{"cpuTimeMs", static_cast<double>(*cpu) / 1000.0},
              {"monotonicTimeMs",
               static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(monotonic).count()) / 1e6}});
}

Reading memory_pressure_reading(const platform::DevicePower& power) {
  auto pressure = power.memory_pressure();
  if (!pressure) return status_missing("unavailable", "System memory notification could not be queried");
  return status_available(
      Reading{{"kind", "state"}, {"level", *pressure >= platform::kMemoryPressureWarning ? "warning" : "normal"}});
}

// Topics are matched exactly, including case. Brightness passes no target, so asking for a status
// never changes the display.
Reading status_reading(const platform::DevicePower& power, std::string_view topic) {
  if (topic == "battery") {
    auto battery = battery_reading(power.power_status());
    if (battery) return status_available(std::move(*battery));
    return status_missing("unavailable", "System battery status could not be read");
  }
  if (topic == "lowPowerMode") {
    auto saver = energy_saver_reading(power);
    if (saver) return status_available(*saver);
    return status_missing("unavailable", "System energy saver status could not be read");
  }
  if (topic == "brightness") {
    auto fraction = brightness_control(power, std::nullopt);
    if (fraction) return status_available(brightness_reading(*fraction));
    return status_missing("unsupported", "Display brightness is not supported on this device");
  }
  if (topic == "cpu") return process_cpu_reading();
  if (topic == "memoryPressure") return memory_pressure_reading(power);
  if (topic == "thermal") return status_missing("unsupported", "Windows does not expose a reliable thermal state");
  return status_missing("unsupported", "Unknown device status topic");
}

}  // namespace vx::device
