#pragma once
// Starting the desktop service through the service-control tool and stopping
// it through the service manager, and recording install stages around steps.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "helper/command_line.h"
#include "helper/context.h"
#include "helper/helper_error.h"
#include "helper/receipt.h"
#include "platform/service_manager.h"

namespace vx::helper {

struct ToolRun {
  bool started = false;
  std::string start_error;  // when not started
  // Started, and killed at the time limit (`HelperContext::service_control_limit`).
  bool timed_out = false;
  int exit_code = -1;
  std::string standard_output;  // decoded, invalid sequences replaced
  std::string standard_error;
};
// Runs the service-control tool with `args` and waits for it (bounded).
ToolRun run_service_control(const HelperContext& ctx, const std::vector<std::string>& args);
// "<what> did not finish within <N> ms": the text of a run past its limit.
std::string tool_time_limit_text(const HelperContext& ctx, const std::string& what);

// Whether the query run ended with exit code 0 (false also when the tool
// could not be run). A query past its time limit tells nothing: the failure
// `exit_code` "sc query <name> did not finish within <N> ms".
HelperResult<bool> service_registered(const HelperContext& ctx, const std::string& name, int exit_code);
bool sc_query_running(const HelperContext& ctx, const std::string& name);
HelperStatus sc_start_service(const HelperContext& ctx, const std::string& name);
// What a start run of the tool for the service `name` says: started (also
// when already running, as exit code 1056 or in the tool's text) or the failure.
HelperStatus start_run_outcome(const ToolRun& run, const std::string& name);
HelperStatus wait_until_running(const HelperContext& ctx, const std::string& name,
                                std::chrono::milliseconds limit = std::chrono::seconds(30));
HelperStatus stop_service(const HelperContext& ctx, const std::string& name, std::uint32_t limit_secs);
// Waits for a process's pidfd to report its end: 1 ended, 0 still running
// after `ms`, -1 failed (errno). `ms` of 0xFFFFFFFF or more waits without
// limit, as the system's waits take that value.
int wait_for_pidfd(int fd, std::uint64_t ms);
// The state and process of the service, none when no service has the name, or
// a failure with code 20.
HelperResult<std::optional<platform::ServiceStatus>> query_service_status(const platform::ServiceManager& manager,
                                                                          const std::string& name);

void record_install_stage(const HelperContext& ctx, const std::string& data_dir, InstallStage stage,
                          StageOutcome outcome, std::int32_t exit_code);
// Begin record, the step, end record; gives the step's result.
HelperStatus record_stage(const HelperContext& ctx, const std::string& data_dir, InstallStage stage,
                          const std::function<HelperStatus()>& step, const InstallDiagnostics* diagnostics = nullptr);
HelperStatus start_installed_service(const HelperContext& ctx, const std::optional<std::string>& data_dir,
                                     const std::string& name);
HelperStatus start_service_command(const HelperContext& ctx, const StartServiceCommand& command);

}  // namespace vx::helper
