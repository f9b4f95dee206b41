#pragma once
// The diagnostics service's steps of an archive's collection plan: the
// geodata state, the installed desktop service's digest, the flow logs, the
// last start-up failure, the desktop service's and installer's logs with the
// attribution of service logs to the service run that wrote them, the
// desktop service's own snapshot and the system inventory; and the request
// layer's pending events and the session file log as the plan reaches them.
//
// Threads: every step runs on the archive job's "diag-collector" thread.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/sources/plan/collection_plan.h"

namespace vx::diagnostics {

namespace sources_ns = ::vx::diagnostics::sources;

// Where the steps look; production takes the program's own settings.
struct SourceStepsEnvironment {
  std::filesystem::path service_executable;  // the installed desktop service
  std::string expected_service_sha256;       // pinned at build time, lowercase hex
  std::string service_endpoint;              // the desktop service's pipe
};
SourceStepsEnvironment default_source_steps_environment();

// Every step filled: the jobs of the collector report the twenty source ids
// of the install registration.
sources_ns::CollectionSteps diagnostics_collection_steps(SourceStepsEnvironment environment = default_source_steps_environment());

// ---- The steps (exposed for tests) ----
bundle::BundleStatus register_geodata_diagnostics_source(sources_ns::SourceRegistry& registry,
                                                         std::vector<sources_ns::SnapshotSource>& snapshots,
                                                         std::vector<bundle::SourceStatus>& overrides,
                                                         const bundle::JobClock& job);
bundle::BundleStatus register_desktop_identity_source(const SourceStepsEnvironment& environment,
                                                      sources_ns::SourceRegistry& registry,
                                                      std::vector<sources_ns::SnapshotSource>& snapshots,
                                                      std::vector<bundle::SourceStatus>& overrides,
                                                      const bundle::JobClock& job);
bundle::BundleStatus register_flow_log_source(sources_ns::SourceRegistry& registry,
                                              std::vector<sources_ns::SourcePolicy>& policies,
                                              std::vector<bundle::SourceStatus>& presets, const std::string& app_id);
bundle::BundleStatus register_startup_failure_source(sources_ns::SourceRegistry& registry,
                                                     std::vector<sources_ns::SourcePolicy>& policies,
                                                     const std::filesystem::path& logs_root);
bundle::BundleStatus plan_installer_log_sources(sources_ns::SourceRegistry& registry,
                                                std::vector<sources_ns::SourcePolicy>& policies,
                                                const std::filesystem::path& common_folder,
                                                const std::optional<std::filesystem::path>& owner_folder);
bundle::BundleResult<std::vector<bundle::SourceStatus>> probe_desktop_service_for_diagnostics(
    const SourceStepsEnvironment& environment, std::vector<sources_ns::SnapshotSource>& snapshots);
bundle::BundleStatus assign_service_process_sessions(sources_ns::SourcePlan& plan,
                                                     std::vector<sources_ns::SourcePolicy>& policies,
                                                     std::vector<bundle::SessionRef>& sessions,
                                                     const bundle::JobClock& job);
bundle::BundleResult<sources_ns::InventoryResult> register_inventory_sources(
    const bundle::JobClock& job, const std::shared_ptr<sources_ns::SpoolArea>& area,
    const bundle::ArchiveLimits& limits);

// The process session id of a service log's first line: a version-1
// "rizav_service" record whose "processSessionId" is a version-4 UUID, in
// lower case; nothing for any other line.
std::optional<std::string> service_log_session_id(std::string_view first_line);

// The member names the service snapshot builds at run time.
inline constexpr std::string_view kOperationInProgressMember = "operationInProgress";
inline constexpr std::string_view kCountsTruncatedMember = "countsTruncated";

}  // namespace vx::diagnostics
