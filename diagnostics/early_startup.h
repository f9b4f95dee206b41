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

// The app session id fixed by the first successful open of the log; empty before.
std::string app_session_id();
std::optional<std::string> flow_log_root();

// One start-up event as compact JSON (exposed for tests).
std::string build_startup_event(std::uint32_t step, std::uint32_t phase, std::uint32_t domain, std::int64_t code,
                                std::uint64_t elapsed_ms);

// Milliseconds since boot, the clock of the host's start tick.
std::uint64_t monotonic_ms();

}  // namespace vx::diagnostics
