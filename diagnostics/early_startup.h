#pragma once
// Early start-up records: the C entries the host calls before any native
// module exists. They fix the per-user logs roots, bind the session log and
// record each start-up step as one JSON event. A failed step that the session
// log cannot take is kept on disk as "native-startup-failure.json" in the
// logs root, so the last start-up failure survives a crash.
//
// Every entry answers 0 for success and -1 for failure and never lets a fault
// out; reasons stay inside (the host only writes its own debugger line).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

extern "C" {
std::int32_t diagnostics_early_set_root(const char* text, std::size_t length);
std::int32_t diagnostics_early_set_flow_root(const char* text, std::size_t length);
std::int32_t diagnostics_early_open_log(const char* root);
std::int32_t diagnostics_early_record_step(std::uint32_t step, std::uint32_t phase, std::uint32_t error_domain,
                                           std::int64_t error_code, std::uint64_t elapsed_ms);

// Loads the host profile (compiled in); 0 once it is present.
std::int32_t diagnostics_host_profile_load();
// The desktop service's name the snapshot describes; the same pointer for the
// life of the process, never freed by the caller.
const char* diagnostics_snapshot_scope();
typedef std::int64_t (*DiagnosticsSnapshotProvider)(char* buffer, std::uint64_t capacity);
typedef int (*DiagnosticsInventorySink)(void* context, int kind, const std::uint8_t* record, std::size_t length);
typedef int (*DiagnosticsInventoryProvider)(DiagnosticsInventorySink sink, void* context, std::uint32_t time_limit_ms);
// Store once: 0 for the stored pointer (again), -1 for null or another one.
std::int32_t diagnostics_register_snapshot_provider(DiagnosticsSnapshotProvider provider);
std::int32_t diagnostics_register_inventory_provider(DiagnosticsInventoryProvider provider);
}

namespace vx::diagnostics {

enum class StartupStep : std::uint32_t {
  kExecutablePath = 1,
  kAppSdkLoad = 2,
  kComInitialize = 3,
  kDiagnosticWriter = 4,
  kSystemSnapshotRegister = 5,
  kDiagnosticSourcesRegister = 6,
  kApplicationIdentity = 7,
  kStorageLocation = 8,
  kUpgradeState = 9,
  kPathEncoding = 10,
  kDeviceIdentityRead = 11,
  kWmiInitialize = 12,
  kWmiConnect = 13,
  kWmiQuery = 14,
  kWmiEnumerate = 15,
  kIdentityHash = 16,
  kIdentityPersist = 17,
  kPreviousStorage = 18,
  kStorageMigration = 19,
  kReactNativeLoad = 20,
  kReactNativeActivate = 21,
  kReactNativeBuild = 22,
  kWmiSecurity = 23,
};

enum class StepPhase : std::uint32_t { kBegin = 1, kSuccess = 2, kFailed = 3 };

enum class ErrorDomain : std::uint32_t { kNone = 0, kWin32, kHresult, kNtstatus, kIo, kContract, kUnknown };

// "executable_path" ... "wmi_security"; empty outside 1..23.
std::string_view startup_step_name(std::uint32_t step);
std::string_view error_domain_name(std::uint32_t domain);

// The session file log, as the early records reach it: a submit that never
// waits and a flush bounded by a budget.
class EarlySessionLog {
 public:
  virtual ~EarlySessionLog() = default;
  virtual bool try_submit_line(const std::string& line) = 0;
  virtual bool flush(std::chrono::milliseconds budget) = 0;
};

// The session file log registers itself here: `bind` opens it for the logs
// root and the app session id (0 or its own non-zero code), `current` gives
// the active log or null. Without a binder, opening the log fails (-1).
struct SessionLogBinder {
  std::function<std::int32_t(const std::string& root, const std::string& app_session_id)> bind;
  std::function<std::shared_ptr<EarlySessionLog>()> current;
};
void set_session_log_binder(SessionLogBinder binder);

// The active session log, taken without waiting: null when none is bound or
// another thread holds the registry at this moment.
std::shared_ptr<EarlySessionLog> try_current_session_log();
// The installation the program runs as; loaded once, never changed.
struct HostProfile {
  std::string brand_id;       // 1 to 128 of letters, digits, '-', '.', '_'
  std::string host_metadata;  // read only when the bootstrap state is made
  bool flow_layout = false;   // the flow-log folder's layout under the flow root
};
// Null until `diagnostics_host_profile_load` ran.
const HostProfile* host_profile();
// The bootstrap state's install metadata (compact JSON), made by the first
// successful `diagnostics_early_open_log`; none before.
std::optional<std::string> install_metadata();
// What the host registered; null when nothing was.
DiagnosticsSnapshotProvider registered_snapshot_provider();
DiagnosticsInventoryProvider registered_inventory_provider();
// The service-name field of a desktop service's identity: letters, digits,
// '-' and '_' kept, each run of anything else one '-', no '-' at either end;
// "VantorixRuntime" when nothing is left.
std::string normalize_service_identity(std::string_view name);

// The app session id fixed by the first successful open of the log; empty before.
std::string app_session_id();
std::optional<std::string> flow_log_root();

// One start-up event as compact JSON (exposed for tests).
std::string build_startup_event(std::uint32_t step, std::uint32_t phase, std::uint32_t domain, std::int64_t code,
                                std::uint64_t elapsed_ms);

// The single-instance gate runs before the numbered steps; its failure is
// recorded as a failed step would be, under this name.
inline constexpr std::string_view kSingleInstanceGatePhase = "single_instance_gate";
// A failed event for a start-up stage outside the step table (`name`), kept
// like a failed step: in the session log, else as the failure record.
// 0 when it was kept, -1 otherwise.
std::int32_t record_startup_failure(std::string_view name, ErrorDomain domain, std::int64_t code,
                                    std::uint64_t elapsed_ms);

// Milliseconds since boot, the clock of the host's start tick.
std::uint64_t monotonic_ms();

// Tests that share one process start from the state of a fresh process:
// no roots, no session id, no binder, no profile, no providers.
void reset_early_records_for_testing();
// Runs `body` while the early records' own lock (the roots and the making of
// the bootstrap state) is held, as another thread setting a root would.
void with_early_records_locked_for_testing(const std::function<void()>& body);

}  // namespace vx::diagnostics
