#pragma once
// The device identifier the host settles at start-up, before the bundle runs;
// the device-information module only reads it. Empty until the host stores one.

#include <string>

namespace vx::modules {

void set_preset_device_id(std::string device_id);
std::string preset_device_id();

}  // namespace vx::modules
