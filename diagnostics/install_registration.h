#pragma once
// The install registration: the host's one call in start-up step 6 that
// turns the application identity it sends and the install metadata of the
// early records into the identity of diagnostic bundles, the log-source plan,
// the diagnostics root and the local diagnostics' configuration, and hands
// them to the local diagnostics and the upload layer. The same call again is
// accepted; a different one is refused.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

extern "C" {
// 0 or -1; `legacy_root` may be null (the host passes null).
std::int32_t diagnostics_register_install(const char* identity, std::size_t length, const char* legacy_root);
}

namespace vx::diagnostics {

inline constexpr std::array<std::string_view, 20> kInstallSourceIds = {
    "app.file-log",         "app.session",         "app.log-state",      "app.geodata",
    "vpn.service.common",   "vpn.service.owner",   "vpn.service.snapshot", "vpn.config.service",
    "service.installation", "system.service",      "system.environment", "system.resources",
    "system.network",       "system.exits",        "app.startup-failure", "system.applications",
    "system.services",      "system.processes",    "system.security",    "vpn.flow"};

struct BundleIdentity {
  std::string app_id, brand_id, version, build, channel;
  std::string platform = "windows";
  std::string architecture = "x86_64";
};

struct SourcePlan {
  std::filesystem::path logs_root;
  std::optional<std::filesystem::path> legacy_root;
  std::string app_session_id;
  std::filesystem::path scan_root;
};

struct InstallContext {
  BundleIdentity identity;
  SourcePlan plan;
  std::filesystem::path diagnostics_root;
  nlohmann::ordered_json metadata;
  bool trusted = false;
  std::string brand_id;
  std::vector<std::string> source_ids;
};

struct NativeConfig {
  std::string app_id;
  std::string brand_id;
  std::vector<std::string> source_ids;
};

// Holds the context, shared; the local diagnostics call it (through their own
// factory type) to make a bundle context when the bundle initialises them.
struct InstallContextFactory {
  std::shared_ptr<const InstallContext> context;
};

// Where a registration hands its results. The local diagnostics answer 255
// for stored (or the same registration already present); the upload layer
// installs its transport once. Empty members fail the registration.
struct InstallRegistrar {
  std::function<int(const NativeConfig&, InstallContextFactory)> register_local_diagnostics;
  std::function<bool()> register_upload_transport;
  std::function<void(const std::filesystem::path&)> check_log_session_writer;
};
void set_install_registrar(InstallRegistrar registrar);

// The entry's work with its reason: "invalid_metadata", "invalid_app_identity",
// "install_lock", "install_conflict", "bootstrap_required", "invalid_context",
// "invalid_root", "invalid_source_plan", "unrelated_legacy_root",
// "registration_failed", "upload_registration_failed".
Status register_install(std::string_view identity, const char* legacy_root);

// Steps 8 to 13 of a registration: the context from the accepted identity
// values (appId, version, build, channel), the legacy root and the install
// metadata text ("invalid_context", "invalid_root", "invalid_source_plan",
// "unrelated_legacy_root").
struct HostProfile;
Result<std::shared_ptr<InstallContext>> build_install_context(const std::array<std::string, 4>& values,
                                                              const std::optional<std::filesystem::path>& legacy,
                                                              std::string_view metadata_text,
                                                              const HostProfile& profile);

// A UUID: 32 hexadecimal digits, plain or 8-4-4-4-12, the latter optionally in braces.
bool is_install_uuid(std::string_view text);

// Tests start from a process without a registration.
void reset_install_registration_for_testing();

}  // namespace vx::diagnostics
