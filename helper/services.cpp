#include "helper/services.h"

#include <sys/syscall.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <ostream>
#include <thread>

#include "helper/text.h"
#include "platform/process.h"
#include "platform/service_manager.h"

namespace vx::helper {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

}  // namespace

ToolRun run_service_control(const HelperContext& ctx, const std::vector<std::string>& args) {
  ToolRun run;
  platform::ProcessSpec spec;
  spec.program = ctx.service_control;
  spec.arguments = args;
  spec.capture_output = true;
  auto outcome = platform::run_process(spec, ctx.service_control_limit);
  if (!outcome.ok() && outcome.error().code == "timeout") {
    run.started = true;
    run.timed_out = true;
    return run;
  }
  if (!outcome.ok()) {
    run.start_error = outcome.error().message;
    return run;
  }
  run.started = true;
  run.exit_code = outcome->exited ? outcome->exit_code : -1;
  run.standard_output = utf8_lossy(outcome->standard_output);
  run.standard_error = utf8_lossy(outcome->standard_error);
  return run;
}

std::string tool_time_limit_text(const HelperContext& ctx, const std::string& what) {
  return what + " did not finish within " + std::to_string(ctx.service_control_limit.count()) + " ms";
}

HelperResult<bool> service_registered(const HelperContext& ctx, const std::string& name, int exit_code) {
  auto run = run_service_control(ctx, {"query", name});
  if (run.timed_out) return helper_error(exit_code, tool_time_limit_text(ctx, "sc query " + name));
  return run.started && run.exit_code == 0;
}

int wait_for_pidfd(int fd, std::uint64_t ms) {
  const bool forever = ms >= 0xFFFFFFFFull;
  const auto deadline = Clock::now() + std::chrono::milliseconds(forever ? 0 : ms);
  for (;;) {
    // poll() takes at most INT_MAX ms at a time: longer waits go on in slices.
    int slice = -1;
    if (!forever) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      slice = static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
    }
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, slice);
    if (n < 0 && errno == EINTR) continue;
    if (n != 0 || forever || slice < INT_MAX) return n;
  }
}

bool sc_query_running(const HelperContext& ctx, const std::string& name) {
  auto run = run_service_control(ctx, {"query", name});
  if (!run.started) return false;
  // Read in capitals, so a state in small letters counts; the STATE field
  // decides, so a service name or message that merely mentions the word does
  // not.
  std::string output = run.standard_output;
  for (char& c : output) c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  auto fields = platform::parse_service_control_output(output);
  return fields.state == static_cast<std::uint32_t>(platform::ServiceState::running);
}

HelperStatus sc_start_service(const HelperContext& ctx, const std::string& name) {
  auto run = run_service_control(ctx, {"start", name});
  if (run.timed_out) return helper_error(64, tool_time_limit_text(ctx, "sc start " + name));
  return start_run_outcome(run, name);
}

namespace {

// Whether the text's "1056" at `at` lies inside an echo of the service's name.
bool inside_name(const std::string& text, std::size_t at, const std::string& name) {
  constexpr std::size_t kCode = 4;
  if (name.size() < kCode) return false;
  const std::size_t first = at + kCode > name.size() ? at + kCode - name.size() : 0;
  for (std::size_t start = first; start <= at; ++start) {
    if (text.compare(start, name.size(), name) == 0) return true;
  }
  return false;
}

}  // namespace

HelperStatus start_run_outcome(const ToolRun& run, const std::string& name) {
  if (!run.started) return helper_error(64, "cannot run sc start: " + run.start_error);
  if (run.exit_code == 0 || run.exit_code == platform::kServiceErrorAlreadyRunning) return helper_ok();
  const std::string joined = run.standard_output + run.standard_error;
  // The tool may tell an already running service only in its text: on its
  // failure line ("[SC] StartService FAILED 1056:"), which no service name
  // can forge, or anywhere else. A "1056" that lies inside an echo of the
  // service's own name is the caller's, not the tool's report: "svc-1056"
  // failing to start says nothing about 1056, while a service named "1" or
  // "10" still hears it.
  if (platform::parse_service_control_output(joined).error == platform::kServiceErrorAlreadyRunning) {
    return helper_ok();
  }
  for (auto at = joined.find("1056"); at != std::string::npos; at = joined.find("1056", at + 1)) {
    if (!inside_name(joined, at, name)) return helper_ok();
  }
  return helper_error(64, "sc start " + name + " failed: " + trim_white_space(joined));
}

HelperStatus wait_until_running(const HelperContext& ctx, const std::string& name, std::chrono::milliseconds limit) {
  const auto t0 = Clock::now();
  for (;;) {
    if (sc_query_running(ctx, name)) return helper_ok();
    if (Clock::now() - t0 >= limit) return helper_error(64, "service " + name + " did not report running in time");
    std::this_thread::sleep_for(100ms);
  }
}

HelperResult<std::optional<platform::ServiceStatus>> query_service_status(const platform::ServiceManager& manager,
                                                                          const std::string& name) {
  auto status = manager.query(name);
  if (status.ok()) return std::optional<platform::ServiceStatus>(std::move(status).value());
  if (status.error().code == "service_does_not_exist") return std::optional<platform::ServiceStatus>();
  if (status.error().code == "invalid_name") {
    return helper_error(20, "cannot open service " + name + ": " + status.error().message);
  }
  return helper_error(20, "cannot query service " + name + ": " + status.error().message);
}

HelperStatus stop_service(const HelperContext& ctx, const std::string& name, std::uint32_t limit_secs) {
  const auto deadline = Clock::now() + std::chrono::seconds(limit_secs);
  platform::ServiceManager manager(ctx.service_state_dir);
  std::error_code ec;
  if (!std::filesystem::is_directory(ctx.service_state_dir, ec) && ec &&
      ec != std::errc::no_such_file_or_directory) {
    return helper_error(20, "cannot open the service manager: " + ec.message());
  }
  VX_HELPER_ASSIGN_OR_RETURN(auto status, query_service_status(manager, name));
  // Nothing registered under the name: nothing to stop.
  if (!status) return helper_ok();
  // The process is held before the stop is asked for, so the wait below
  // follows exactly that process even if its pid is reused.
  int pidfd = -1;
  const pid_t pid = status->pid;
  if (pid != 0) {
    pidfd = open_pidfd(pid);
    if (pidfd < 0 && errno != ESRCH) {
      return helper_error(20, "cannot open service process " + std::to_string(pid) + ": " + io_form(errno));
    }
  }
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } closer{pidfd};
  auto state = status->state;
  if (state != platform::ServiceState::stopped && state != platform::ServiceState::stop_pending) {
    auto st = manager.request_stop(name);
    if (!st.ok() && st.error().code != "service_not_active") {
      return helper_error(20, "cannot stop service " + name + ": " + st.error().message);
    }
  }
  for (;;) {
    if (state == platform::ServiceState::stopped) {
      if (pidfd < 0) return helper_ok();
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      const int n = wait_for_pidfd(pidfd, static_cast<std::uint64_t>(std::max<long long>(left, 0)));
      if (n > 0) return helper_ok();
      if (n == 0) {
        return helper_error(22, "service " + name + " reported stopped but process " + std::to_string(pid) +
                                    " is still running");
      }
      return helper_error(20, "cannot wait for service process " + std::to_string(pid) + ": " + io_form(errno));
    }
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) {
      return helper_error(21, "service " + name + " did not reach the stopped state in time");
    }
    std::this_thread::sleep_for(std::min<Clock::duration>(left, 250ms));
    VX_HELPER_ASSIGN_OR_RETURN(auto again, query_service_status(manager, name));
    if (!again) return helper_ok();
    state = again->state;
  }
}

void record_install_stage(const HelperContext& ctx, const std::string& data_dir, InstallStage stage,
                          StageOutcome outcome, std::int32_t exit_code) {
  auto written = write_receipt(data_dir, stage, outcome, exit_code, std::nullopt);
  if (!written.ok()) {
    *ctx.err << "warning: cannot write " << stage_text(stage) << " receipt (" << outcome_text(outcome)
             << "): " << written.error().message << "\n";
  }
}

HelperStatus record_stage(const HelperContext& ctx, const std::string& data_dir, InstallStage stage,
                          const std::function<HelperStatus()>& step, const InstallDiagnostics* diagnostics) {
  const auto t0 = Clock::now();
  record_install_stage(ctx, data_dir, stage, StageOutcome::begin, 0);
  (void)append_timeline_event(data_dir, stage, StageOutcome::begin, 0, 0, std::nullopt, nullptr);
  auto result = step();
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
  const auto duration = static_cast<std::uint64_t>(std::max<long long>(elapsed, 0));
  if (result.ok()) {
    record_install_stage(ctx, data_dir, stage, StageOutcome::succeeded, 0);
    (void)append_timeline_event(data_dir, stage, StageOutcome::succeeded, 0, duration, std::nullopt, diagnostics);
  } else {
    const auto code = static_cast<std::int32_t>(result.error().exit_code);
    record_install_stage(ctx, data_dir, stage, StageOutcome::failed, code);
    (void)append_timeline_event(data_dir, stage, StageOutcome::failed, code, duration, result.error().message,
                                diagnostics);
  }
  return result;
}

HelperStatus start_installed_service(const HelperContext& ctx, const std::optional<std::string>& data_dir,
                                     const std::string& name) {
  auto step = [&]() -> HelperStatus {
    VX_HELPER_TRY(sc_start_service(ctx, name));
    return wait_until_running(ctx, name);
  };
  if (!data_dir) return step();
  return record_stage(ctx, *data_dir, InstallStage::service_start, step);
}

HelperStatus start_service_command(const HelperContext& ctx, const StartServiceCommand& command) {
  struct stat st {};
  const auto receipt = receipt_path(command.data_dir);
  if (::stat(receipt.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
    std::optional<std::string> session;
    if (command.session_id && !command.session_id->empty()) session = command.session_id;
    auto init = init_receipt(command.data_dir, command.version, session);
    if (!init.ok()) {
      *ctx.err << "warning: installation diagnostics unavailable: " << init.error().message << "\n";
      return start_installed_service(ctx, std::nullopt, command.name);
    }
  }
  return start_installed_service(ctx, command.data_dir, command.name);
}

}  // namespace vx::helper
