#include "modules/device_identity.h"

#include <mutex>
#include <utility>

namespace vx::modules {

namespace {

struct Slot {
  std::mutex mutex;
  std::string device_id;
};

Slot& slot() {
  static Slot instance;
  return instance;
}

}  // namespace

void set_preset_device_id(std::string device_id) {
  std::lock_guard lock(slot().mutex);
  slot().device_id = std::move(device_id);
}

std::string preset_device_id() {
  std::lock_guard lock(slot().mutex);
  return slot().device_id;
}

}  // namespace vx::modules
