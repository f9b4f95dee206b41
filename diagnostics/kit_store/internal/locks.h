#pragma once
// The store's two process-wide locks, taken from outside for tests: crash
// recording must not wait for the services' lock, and a fault while a lock is
// held must be repaired by its next user. And the moment an export opens a
// file, for tests that change the folder under it.

#include <filesystem>
#include <functional>

namespace vx::diagnostics::kit_store::internal {

void with_services_locked(const std::function<void()>& body);
void with_queues_locked(const std::function<void()>& body);

// Called by an export with each listed file just before it is opened: a
// test swaps the file there. Empty: nothing is called.
void set_before_export_open(std::function<void(const std::filesystem::path&)> hook);

}  // namespace vx::diagnostics::kit_store::internal
