#pragma once
// The collection step of one diagnostic archive job, on the collector
// thread: it pushes pending diagnostic events and the file log to disk,
// chooses the session log files, writes the session and app-log-state
// documents, has every other source registered (the desktop service's
// folders and snapshot, the system snapshot, and the diagnostics service's
// steps), opens every file once, runs the system inventory and the source
// collection, and settles the statuses of its own sources.
//
// The diagnostics service's steps are reached through `CollectionSteps`,
// which that service fills; an empty step contributes nothing.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "diagnostics/bundle/clock.h"
#include "diagnostics/sources/collection.h"
#include "diagnostics/sources/inventory.h"
#include "diagnostics/sources/source_files.h"

namespace vx::diagnostics::sources {

// Read-only, built by the diagnostics service, shared with the collector thread.
struct CollectorContext {
  std::filesystem::path app_data_root;
  Json session_document = Json::object();  // members of the app session policy
  std::string document_session_id;         // names "sessions/app/{}/session.json"
  BundleIdentity bundle_identity;
  bool metadata_complete = false;
  std::filesystem::path logs_root;  // holds "sessions" and the earlier layout's log files
  std::string app_session_id;       // the running process's session folder
  std::optional<std::filesystem::path> legacy_log_root;
  // Every log file the scan can find lies beneath it.
  std::filesystem::path file_source_root;
};

// The process's pending diagnostic events, taken without waiting.
struct PendingEvents {
  enum class State { kNeverCreated, kBusy, kTaken } state = State::kNeverCreated;
  std::vector<Json> events;
};
// Wall-clock milliseconds since 1970 (when after 1970) and monotonic milliseconds.
struct WindowTime {
  std::optional<std::uint64_t> wall_ms;
  std::uint64_t monotonic_ms = 0;
};

// The counters of the session log writer.
struct FileLogCounters {
  std::uint64_t truncated_events = 0;
  std::uint64_t truncated_legacy_files = 0;
  std::uint64_t write_errors = 0;
  std::uint64_t queued_events = 0;
  std::uint64_t queued_bytes = 0;
  std::uint64_t dropped_events = 0;
  std::uint64_t flush_timeouts = 0;
};
// A handle on the process-wide file log; dropping it releases the handle.
struct FileLogHandle {
  std::function<BundleStatus(std::chrono::nanoseconds wait)> flush;
  std::function<std::optional<FileLogCounters>()> statistics;  // none: unavailable
};

// The host's system snapshot: fills the buffer and answers its length, 0 for
// no snapshot, -2 when it does not fit, another negative value on failure.
using SystemSnapshotProvider = std::function<std::int64_t(char* buffer, std::size_t capacity)>;

struct CollectionSteps {
  // ---- The diagnostics service ----
  // Takes every pending event out of the buffer's slots under its lock
  // (never waiting) and calls `while_locked` with them before letting go.
  std::function<PendingEvents(const std::function<void(std::vector<Json>&)>& while_locked)> take_pending_events;
  // True when the batch is empty or every event reached the session log.
  std::function<bool(const std::vector<Json>&)> emit_events;
  std::function<BundleStatus(SourceRegistry&, std::vector<SnapshotSource>&, std::vector<SourceStatus>& overrides,
                             const bundle::JobClock&)>
      register_geodata_diagnostics_source;
  std::function<BundleStatus(SourceRegistry&, std::vector<SnapshotSource>&, std::vector<SourceStatus>& overrides,
                             const bundle::JobClock&)>
      register_desktop_identity_source;
  std::function<BundleStatus(SourceRegistry&, std::vector<SourcePolicy>&, std::vector<SourceStatus>& presets,
                             const std::string& app_id)>
      register_startup_link_source;
  std::function<BundleStatus(SourceRegistry&, std::vector<SourcePolicy>&, const std::filesystem::path& logs_root)>
      register_startup_failure_source;
  std::function<BundleStatus(SourceRegistry&, std::vector<SourcePolicy>&, const std::filesystem::path& common_folder,
                             const std::optional<std::filesystem::path>& owner_folder)>
      plan_installer_log_sources;
  std::function<BundleResult<std::vector<SourceStatus>>(std::vector<SnapshotSource>&)>
      probe_desktop_service_for_diagnostics;
  std::function<BundleStatus(SourcePlan&, std::vector<SourcePolicy>&, std::vector<SessionRef>&, const bundle::JobClock&)>
      register_service_sources;
  std::function<BundleResult<InventoryResult>(const bundle::JobClock&, const std::shared_ptr<SpoolArea>&,
                                              const ArchiveLimits&)>
      register_inventory_sources;
  SystemSnapshotProvider snapshot_provider;  // empty: none registered

  // ---- The request layer ----
  // Appends the summaries of the open aggregation window and closes it;
  // called while the pending-event buffer is locked. Empty: no window.
  std::function<void(std::vector<Json>& events, WindowTime now)> flush_diagnostics_window;

  // ---- The file log ----
  // Empty, or answering none: no file log is open.
  std::function<std::optional<FileLogHandle>()> file_log_current;

  // ---- The desktop service's folders ----
  // Empty: the layout of "Vantorix"/"VantorixRuntime" and the process's uid.
  std::function<std::filesystem::path()> service_data_directory;
  std::function<std::optional<std::string>()> owner_identity;  // none: unavailable
};

inline constexpr std::uint64_t kSessionLogFileLimit = 2097152;
inline constexpr std::size_t kKeptLogFiles = 3;
inline constexpr std::size_t kScannedSessionEntries = 64;
inline constexpr std::chrono::milliseconds kFileLogFlushWait{200};

// Consumes nothing of the job: the caller's references stay its own.
BundleResult<CollectionResult> collect_session_logs(const CollectorContext& context, const bundle::JobClock& job,
                                                    const std::shared_ptr<SpoolArea>& area,
                                                    const CollectionSteps& steps);

// ---- The desktop service's sources ----
// The common and owner log folders through `plan_installer_log_sources`;
// an unavailable or malformed owner id presets "vpn.service.owner"
// read_error "not_collected".
BundleStatus register_service_log_sources(SourceRegistry& registry, std::vector<SourcePolicy>& policies,
                                          std::vector<SourceStatus>& presets, const CollectionSteps& steps);
// "vpn.service.snapshot", 8192 bytes ("service_snapshot_registration").
BundleStatus register_service_snapshot_slot(SourceRegistry& registry);
// The system snapshot split into its five sources; the statuses returned
// become the run's status overrides.
BundleResult<std::vector<SourceStatus>> collect_system_snapshot(SourceRegistry& registry,
                                                                std::vector<SnapshotSource>& snapshots,
                                                                std::vector<SourceStatus>& presets,
                                                                const SystemSnapshotProvider& provider);
// A security identifier ("S-1-" and digit groups, at most 184 bytes) or a
// decimal user id.
bool is_valid_owner_id(std::string_view id);

// ---- The session-log collector's pieces ----
// A folder as it is, not a link to one: false when missing (nothing counted)
// and false with one more scan error for anything else (a file, a link, a
// failure to look).
bool is_real_directory(const std::filesystem::path& path, std::uint64_t& scan_errors);
// One reference of kind "app" per session id, in the order given.
std::vector<SessionRef> add_app_session_refs(const std::vector<std::string>& session_ids);

}  // namespace vx::diagnostics::sources
