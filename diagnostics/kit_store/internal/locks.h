#pragma once
// The store's two process-wide locks, taken from outside for tests: crash
// recording must not wait for the services' lock, and a fault while a lock is
// held must be repaired by its next user.

#include <functional>

namespace vx::diagnostics::kit_store::internal {

void with_services_locked(const std::function<void()>& body);
void with_queues_locked(const std::function<void()>& body);

}  // namespace vx::diagnostics::kit_store::internal
