#pragma once
// The system inventory of an archive: four JSON Lines sources, processes
// (from /proc), security detections (from the event log), and the installed
// applications and services that the host's registered provider writes.
// Every record passes one writer that checks its type, filters it, bounds
// each output and keeps the counters from which the four statuses are made.
//
// Runs on the collector thread under its own budget (at most 5 s of the
// job's 45 s); the provider is called synchronously on the same thread and
// writes through `inventory_record_sink`.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/bundle/clock.h"
#include "diagnostics/sources/collection_model.h"
#include "diagnostics/sources/privacy_filter.h"

namespace vx::diagnostics::sources {

// Output kinds: 1 applications, 2 services, 3 processes, 4 security.
inline constexpr int kApplicationsOutput = 1;
inline constexpr int kServicesOutput = 2;
inline constexpr int kProcessesOutput = 3;
inline constexpr int kSecurityOutput = 4;
inline constexpr std::uint64_t kInventoryByteLimit = 1048576;
inline constexpr std::size_t kMaxInventoryRecord = 8192;

struct InventoryOutput {
  std::uint64_t dropped_records = 0;
  std::optional<std::string> summary_reason;
  std::optional<SourceState> summary_state;  // set once the summary is written
  std::uint64_t lines_written = 0;
  std::uint64_t records_offered = 0;
  FilterStats filter;
  std::uint64_t bytes_offered = 0;
  std::uint64_t data_records = 0;
  SpoolFile spool;
};

// Times are on the job's monotonic clock, in nanoseconds since its start.
struct InventoryContext {
  std::uint64_t budget_ns = 0;
  FilterSalt salt{};
  const bundle::JobClock* job = nullptr;
  std::optional<BundleError> first_error;
  std::uint64_t start_offset_ns = 0;
  std::optional<std::string> stop_reason;
  std::optional<SourceState> stop_state;
  std::array<InventoryOutput, 4> outputs;
  bundle::WallClock wall_clock;  // observedAt of the summaries; empty: the system's
};

// 1: accepted or rejected, go on; 0: stop, nothing more is accepted.
int write_inventory_record(InventoryContext& context, int kind, const char* record, std::size_t length);
// The C callback the provider receives; a null context answers 0 and a
// fault inside the writer becomes the first error "collector_panicked".
extern "C" int inventory_record_sink(void* context, int kind, const std::uint8_t* record, std::size_t length);
using InventorySink = int (*)(void* context, int kind, const std::uint8_t* record, std::size_t length);
int write_inventory_value(InventoryContext& context, int kind, const Json& record);
int write_inventory_summary(InventoryContext& context, int kind, std::string_view enumeration_method,
                            std::uint64_t returned_count, std::uint64_t read_errors, std::uint64_t permission_denied,
                            std::uint64_t parse_errors, bool truncated, bool time_limit_reached, bool unsupported);
bool inventory_budget_ok(InventoryContext& context);
std::chrono::nanoseconds inventory_time_left(const InventoryContext& context);
// The reason word of a "partial" summary.
std::string partial_summary_reason(const Json& summary);

// The host's enumerator of installed applications and services: provider
// (sink, context, time limit in ms) writes to kinds 1 and 2 and answers 0
// (complete), 1 (incomplete), 2 (not supported); anything else is a failed call.
using InventoryProvider = std::function<int(InventorySink sink, void* context, std::uint32_t time_limit_ms)>;

// ---- Security detections ----
// The threat detections of the last seven days, from the event log's channel
// of the malware protection (platform/event_log.h), newest first.
inline constexpr std::string_view kDefenderChannel = "Microsoft-Windows-Windows Defender/Operational";
inline constexpr std::string_view kDefenderProvider = "Microsoft-Windows-Windows Defender";
inline constexpr std::size_t kDetectionValues = 9;
// The paths a detection is rendered at, in value order: event id, time,
// threat, severity, action, path, process, detection source, source name.
const std::array<std::string_view, kDetectionValues>& detection_paths();

// The text of rendered value `index`: a string that starts after the nine
// variants, before `used`, at an even offset, and ends at a NUL within
// 4097 UTF-16 units; none otherwise or for invalid UTF-16.
std::optional<std::string> read_event_text(std::span<const std::uint8_t> buffer, std::size_t used, std::size_t index);
// Value 7 when present, else value 8.
std::optional<std::string> read_detection_source(std::span<const std::uint8_t> buffer, std::size_t used);
// The "security_detection" record; the path and the process are reduced to
// their safe file names, and a field that yields nothing is left out.
Json build_security_detection(std::uint32_t event_id, std::string threat_name, std::optional<std::string> severity,
                              std::optional<std::string> action, std::optional<std::string> detection_source,
                              const std::optional<std::string>& path, const std::optional<std::string>& process_name,
                              std::string detected_at);
// The record of one rendered detection (`count` values, `used` bytes), or
// none when a value breaks its rule (an invalid event).
std::optional<Json> read_detection_event(std::span<const std::uint8_t> buffer, std::size_t used, std::size_t count);

// The text after the last slash or backslash, trimmed, without a leading
// "file:_" or "webfile:_", of 1 to 512 bytes without control characters.
std::optional<std::string> inventory_file_name(std::string_view text);

// ---- Processes ----
struct ProcessEntry {
  std::uint32_t pid = 0;
  std::uint32_t parent_pid = 0;
  std::string name;  // the executable name as the system keeps it
};
// The processes running when the snapshot was taken, read one entry at a
// time as the inventory walks them, so that no entry is read once the
// inventory's deadline has passed.
class ProcessSnapshot {
 public:
  virtual ~ProcessSnapshot() = default;
  // The next entry in snapshot order; nothing after the last. Entries that
  // cannot be read are passed over and counted in `read_errors`; entries
  // of processes that ended meanwhile are passed over without a count.
  virtual std::optional<ProcessEntry> next() = 0;
  virtual std::uint64_t read_errors() const = 0;
};
using ProcessLister = std::function<BundleResult<std::unique_ptr<ProcessSnapshot>>()>;
// The process ids of /proc as the snapshot; each entry's /proc/<pid>/stat
// and /proc/<pid>/comm read when the entry is reached.
ProcessLister proc_process_lister();

// ---- The run ----
struct InventoryEnvironment {
  ProcessLister processes;              // empty: /proc
  std::filesystem::path event_log_dir;  // empty: the machine's event log
  bundle::WallClock wall_clock;         // observedAt; empty: the system's
};

struct InventoryResult {
  std::vector<SourceStatus> statuses;  // applications, services, processes, security
  std::vector<DataEntry> entries;      // of the outputs that wrote bytes, in the same order
};

BundleResult<InventoryResult> collect_windows_inventory(const bundle::JobClock& job,
                                                        const std::shared_ptr<SpoolArea>& area,
                                                        std::uint64_t byte_budget, const InventoryProvider& provider,
                                                        const InventoryEnvironment& environment = {});

}  // namespace vx::diagnostics::sources
