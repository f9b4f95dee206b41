#pragma once
// What the device-information module measures and how each reading is
// written: battery, energy saver, brightness, process CPU times, memory
// pressure, the status reading of a topic, and the module's envelopes.
// Readings are JSON objects with members sorted by name; none keeps state.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/device_power.h"

namespace vx::device {

// Members sorted by name, as every object the module answers.
using Reading = nlohmann::json;

Reading success_envelope(Reading value);
Reading failure_envelope(std::string_view code, std::string_view message);
Reading status_available(Reading value);
Reading status_missing(std::string_view status, std::string_view reason);

// The battery reading of a power status: the no-battery reading when there
// is no system battery; none when there is no status or it is unknown.
std::optional<Reading> battery_reading(const std::optional<platform::SystemPowerStatus>& status);
Reading no_battery_reading();

// The energy saver: on or off, from the profile, else the power status's
// saver flag; none when neither can be read.
std::optional<bool> energy_saver_reading(const platform::DevicePower& power);

// Reads, or sets and then reads, the brightness as a fraction of its range.
std::optional<double> brightness_control(const platform::DevicePower& power, std::optional<double> target);
Reading brightness_reading(double fraction);

Reading process_cpu_reading();
Reading memory_pressure_reading(const platform::DevicePower& power);

// The status envelope of a topic; unknown topics are "unsupported".
Reading status_reading(const platform::DevicePower& power, std::string_view topic);

}  // namespace vx::device
