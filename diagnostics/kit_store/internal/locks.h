#pragma once
// The store's two process-wide locks, taken from outside for tests: crash
// recording must not wait for the services' lock, and a fault while a lock is
// held must be repaired by its next user. And the moments an export opens
// and reads a file, for tests that change the folder or the file under it.

#include <filesystem>
#include <functional>

namespace vx::diagnostics::kit_store::internal {

void with_services_locked(const std::function<void()>& body);
void with_queues_locked(const std::function<void()>& body);

// Called by an export with each listed file just before it is opened: a
// test swaps the file there. Empty: nothing is called.
void set_before_export_open(std::function<void(const std::filesystem::path&)> hook);
// Called before each read of a file's copy with the bytes copied so far: a
// test grows or shrinks the file there.
void set_before_export_read(std::function<void(const std::filesystem::path&, std::uint64_t)> hook);

}  // namespace vx::diagnostics::kit_store::internal
