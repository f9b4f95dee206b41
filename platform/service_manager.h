#pragma once
// The service manager: registrations of background services and their
// supervision as real processes. Each service has a folder under the state
// folder with its registration, its status and a lock. Starting a service
// launches a detached supervisor that runs the service's command line, records
// the service's pid and applies the failure actions (restart after a delay)
// when the service dies without being asked to stop.
//
// The state folder is VANTORIX_SERVICE_STATE_DIR when set (tests point it at a
// temporary folder), otherwise /var/lib/vantorix/services. The supervisor
// records the service control events in the event log beside it. Programs reach the
// manager through the service-control tool (vantorix-service-control, beside
// them), as they would through the system's tool; stopping and querying may
// also use this interface directly.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace vx::platform {

enum class ServiceState : std::uint32_t {
  stopped = 1,
  start_pending = 2,
  stop_pending = 3,
  running = 4,
  continue_pending = 5,
  pause_pending = 6,
  paused = 7,
};

// "STOPPED", "START_PENDING", ... as the control tool prints them.
std::string_view service_state_name(ServiceState state);

struct FailureAction {
  bool restart = false;  // false: take no action
  std::uint32_t delay_ms = 0;
};

struct ServiceConfig {
  std::string command_line;  // one text, split by split_command_line; the program must be absolute
  std::string display_name;
  std::string description;
  bool auto_start = false;
  std::uint32_t failure_reset_secs = 0;  // failures counted since this long without one
  std::vector<FailureAction> failure_actions;  // the last one repeats
};

struct ServiceStatus {
  ServiceState state = ServiceState::stopped;
  pid_t pid = 0;  // 0 without a process
  int exit_code = 0;  // of the last run
  std::filesystem::path executable;  // of the running process; empty without one
};

// The platform's error numbers for the manager's failures, as the control tool
// prints them after "FAILED".
inline constexpr int kServiceErrorAccessDenied = 5;
inline constexpr int kServiceErrorInvalidParameter = 87;
inline constexpr int kServiceErrorInvalidName = 123;
inline constexpr int kServiceErrorStartFailed = 1053;
inline constexpr int kServiceErrorAlreadyRunning = 1056;
inline constexpr int kServiceErrorDoesNotExist = 1060;
inline constexpr int kServiceErrorNotActive = 1062;
inline constexpr int kServiceErrorExists = 1073;
// The number for an error of this interface (its code), 1 when it has none.
int service_error_number(const Error& error);

// The service control events the supervisor records in the event log's
// "System" channel (platform/event_log.h) under this provider. param1 is the
// service's display name (its name when it has none).
inline constexpr std::string_view kSystemChannel = "System";
inline constexpr std::string_view kServiceControlProvider = "Service Control Manager";
// Could not be started: param2 "%%" and the error number.
inline constexpr std::uint16_t kEventServiceStartFailed = 7000;
// Ended without being asked with a non-zero exit code: param2 the code.
inline constexpr std::uint16_t kEventServiceSpecificError = 7024;
// Ended without being asked, no action follows: param2 how often it has done so.
inline constexpr std::uint16_t kEventServiceCrashed = 7034;
// The same with a restart to follow: param3 its delay in ms, param4 "1", param5 the action.
inline constexpr std::uint16_t kEventServiceCrashedWithAction = 7031;
// Entered a state: param2 "running" or "stopped" (level 4, the others 2).
inline constexpr std::uint16_t kEventServiceStateChanged = 7036;

// "failure" action text: "restart/1000/restart/5000/..." ("none" or "" for no action).
Result<std::vector<FailureAction>> parse_failure_actions(std::string_view text);

class ServiceManager {
 public:
  explicit ServiceManager(std::filesystem::path state_dir);
  const std::filesystem::path& state_dir() const { return state_dir_; }

  // 1 to 256 characters of [A-Za-z0-9._-], not "." or "..".
  static bool valid_service_name(std::string_view name);

  // Error codes: "invalid_name", "invalid_parameter", "service_exists",
  // "service_does_not_exist", "service_already_running", "service_not_active",
  // "service_start_failed", "service_io".
  Status create(std::string_view name, const ServiceConfig& config);
  Result<ServiceConfig> config(std::string_view name) const;
  // The registered services' names, sorted; none when the state folder is missing.
  Result<std::vector<std::string>> names() const;
  // Applies `change` to the registration and stores it in one replacement.
  Status change_config(std::string_view name, const std::function<Status(ServiceConfig&)>& change);
  Result<ServiceStatus> query(std::string_view name) const;

  // Launches `supervisor_program` with `supervisor_arguments` detached (new
  // session, no terminal) and waits up to `wait` for it to report the service
  // running or failed. The supervisor program must call run_supervisor. The
  // caller is the short-lived control tool: when it ends, the supervisor is
  // adopted and reaped by the system.
  Status start(std::string_view name, const std::filesystem::path& supervisor_program,
               const std::vector<std::string>& supervisor_arguments,
               std::chrono::milliseconds wait = std::chrono::seconds(10));
  // Marks the service stop-pending and asks its process to end (SIGTERM).
  Status request_stop(std::string_view name);

  // The supervisor's loop; returns when the service stopped for good.
  int run_supervisor(std::string_view name);

 private:
  std::filesystem::path service_dir(std::string_view name) const;
  std::filesystem::path state_dir_;
};

// True while the process exists and has not ended (a zombie has ended).
bool process_alive(pid_t pid);

// Reads the fields of the control tool's query output: the number of the
// STATE line and the number after "FAILED" of an error line.
struct ServiceControlOutput {
  std::optional<std::uint32_t> state;
  std::optional<int> error;
  std::optional<pid_t> pid;
  std::optional<std::string> executable;
};
ServiceControlOutput parse_service_control_output(std::string_view text);

}  // namespace vx::platform
