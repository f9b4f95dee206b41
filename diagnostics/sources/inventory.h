#pragma once
// The system inventory of an archive: four JSON Lines sources, processes
// (from /proc), security detections (from an event source; on this system a
// JSON-lines store), and the installed applications and services that the
// host's registered provider writes. Every record passes one writer that
// checks its type, filters it, bounds each output and keeps the counters
// from which the four statuses are made.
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
// The nine rendered values of one detection event, by name: "eventId",
// "systemTime", "threatName", "severityName", "actionName", "path",
// "processName", "detectionSource", "sourceName" (absent members are absent).
struct FetchedEvent {
  enum class Status {
    kEvent,          // an event and its values
    kNoMoreItems,    // the query is done
    kTimeout,        // no event within the wait
    kFetchError,     // asking for the next event failed: the loop ends
    kRenderDenied,   // the event could not be rendered for lack of access
    kRenderInvalid,  // the event's values do not read
    kRenderError,    // rendering failed otherwise
  } status = Status::kNoMoreItems;
  Json values;  // kEvent
};
// The detections of the last seven days, newest first.
class SecurityEventSource {
 public:
  enum class Open { kOpened, kChannelNotFound, kDenied, kError };
  virtual ~SecurityEventSource() = default;
  virtual Open open_query() = 0;
  // The next event, waiting at most `wait`.
  virtual FetchedEvent next_event(std::chrono::milliseconds wait) = 0;
};
// The store "diagnostics/security-events.jsonl" under the app data folder:
// one JSON object per line, appended oldest first. No store is a channel
// not found; at most its last 1 MiB is read; lines that are not objects come
// back as invalid events; other event ids and events older than seven days
// (by a readable "systemTime") are not matched.
std::unique_ptr<SecurityEventSource> file_security_event_source(std::filesystem::path store);
std::filesystem::path security_event_store_path(const std::filesystem::path& app_data_root);

// The text after the last slash or backslash, trimmed, without a leading
// "file:_" or "webfile:_", of 1 to 512 bytes without control characters.
std::optional<std::string> inventory_file_name(std::string_view text);
// The record of one detection, or nothing when a value breaks its rule.
std::optional<Json> render_security_detection(const Json& values);

// ---- Processes ----
struct ProcessEntry {
  std::uint32_t pid = 0;
  std::uint32_t parent_pid = 0;
  std::string name;  // the executable name as the system keeps it
};
struct ProcessListing {
  std::vector<ProcessEntry> entries;
  std::uint64_t read_errors = 0;  // entries that could not be read (vanished ones are not counted)
};
using ProcessLister = std::function<BundleResult<ProcessListing>()>;
// /proc/<pid>/stat and /proc/<pid>/comm of every process.
ProcessLister proc_process_lister();

// ---- The run ----
struct InventoryEnvironment {
  ProcessLister processes;                        // empty: /proc
  std::shared_ptr<SecurityEventSource> security;  // null: no channel
  bundle::WallClock wall_clock;                   // observedAt; empty: the system's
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
