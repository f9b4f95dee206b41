#pragma once
// The process-wide local diagnostics registry, shared by the request
// dispatcher and the archive lease entries.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "common/guarded.h"
#include "diagnostics/local_diagnostics/local_diagnostics.h"

namespace vx::diagnostics::local_diagnostics::internal {

struct RegistrationCell {
  explicit RegistrationCell(std::shared_ptr<const ContextFactory> f) : factory(std::move(f)) {}
  std::shared_ptr<const ContextFactory> factory;
  // Set once by the first successful creation; read without the cell lock.
  std::atomic<std::shared_ptr<BundleContext>> context;
  // Serialises the one creation; only ever tried.
  vx::Guarded<bool> creation;
};

struct LeaseAcquiring {
  std::string lease_id;
};
struct LeaseHeld {
  std::string lease_id;
  std::shared_ptr<bundle::PublishedArchiveHold> hold;
};
using LeaseSlot = std::variant<std::monostate, LeaseAcquiring, LeaseHeld>;

struct RegistryState {
  std::optional<NativeConfig> config;
  std::shared_ptr<RegistrationCell> cell;
  bool initialized = false;
  std::shared_ptr<ClientLogUploadContext> upload;
  LeaseSlot lease;
};

vx::Guarded<RegistryState>& registry();

// The shared context, or the answer code ("operation_failed",
// "not_registered", "not_initialized", "archive_busy").
vx::Result<std::shared_ptr<BundleContext>, std::string> local_diagnostics_context(bool require_empty_lease);

// A random version-4 UUID, lower-case hyphenated; empty on failure.
std::string new_lease_id();

}  // namespace vx::diagnostics::local_diagnostics::internal
