#pragma once
// The local diagnostics requests: the bundle drives diagnostic-archive jobs,
// leases the published archive and uploads it through three C entries that
// always answer a compact JSON text (a native string):
//
//   local_diagnostics_request (ten commands: "initialize", "getConfiguration",
//     "getSnapshot", "start", "cancel", "acknowledgeCompletion",
//     "startClientLogUpload", "getClientLogUploadSnapshot",
//     "cancelClientLogUpload", "clearClientLogUpload")
//   local_diagnostics_acquire_lease / local_diagnostics_release_lease
//
// Behind them is one process-wide registry (created on first use, never
// destroyed): the registered configuration with the factory of the bundle
// collector, the initialized flag, the client log upload context and the
// archive lease slot. Its lock is held only for short reads and writes; a
// fault while it (or the registration cell's lock) is held poisons it for
// the process ("operation_failed").

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "diagnostics/bundle/collector.h"
#include "diagnostics/local_diagnostics/upload_commands.h"

extern "C" {

char* local_diagnostics_request(const char* request, std::size_t length);
char* local_diagnostics_acquire_lease(const char* bundle_id, std::size_t length);
char* local_diagnostics_release_lease(const char* lease_id, std::size_t length);

}  // extern "C"

namespace vx::diagnostics::local_diagnostics {

inline constexpr std::size_t kMaxRequestBytes = 8192;
inline constexpr std::size_t kLeaseAnswerLimit = 16384;

// The application's diagnostics configuration; source ids are held in
// ascending byte order.
struct NativeConfig {
  std::string app_id;
  std::string brand_id;
  std::vector<std::string> source_ids;
  bool operator==(const NativeConfig&) const = default;
};

// 1 to 128 bytes (ids 1 to 64) of letters, digits, '-', '.', '_'; at most 20
// source ids, no two equal. Orders the source ids.
bool validate_native_config(NativeConfig& config);

// Creates the bundle collector of the registration (called once, by the
// first "initialize").
using BundleContext = bundle::BundleCollectorService;
using ContextFactory = std::function<bundle::BundleResult<std::shared_ptr<BundleContext>>()>;

// 255 stored (or the same configuration with the very same factory object
// already there), 1 another registration is present, 2 the registry is
// poisoned, 0 the configuration is invalid.
std::uint8_t register_local_diagnostics(NativeConfig config, std::shared_ptr<const ContextFactory> factory);

// Installs the client log upload context once (start-up); false when one is
// already installed.
bool install_client_log_upload_context(std::shared_ptr<ClientLogUploadContext> context);

// The answer code of a bundle job operation's error, by its category.
std::string_view local_diagnostics_error_code(const bundle::BundleError& error);
// The fixed retryable flag of a local diagnostics code.
bool local_diagnostics_code_retryable(std::string_view code);

}  // namespace vx::diagnostics::local_diagnostics
