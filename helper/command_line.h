#pragma once
// The helper's command line: one subcommand per run with its flags, and the
// stage and outcome names that receipts and the timeline record.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "helper/helper_error.h"

namespace vx::helper {

enum class InstallStage : std::uint8_t {
  bootstrap,
  helper_process,
  helper_unavailable,
  request_validate,
  source_verify,
  helper_copy,
  permissions,
  migrate_stdio,
  service_register,
  service_start,
  application_stop,
  service_stop,
  service_delete,
  cleanup,
};
enum class StageOutcome : std::uint8_t { begin, succeeded, failed };

std::string_view stage_text(InstallStage stage);
std::string_view outcome_text(StageOutcome outcome);
std::optional<InstallStage> stage_from_text(std::string_view text);
std::optional<StageOutcome> outcome_from_text(std::string_view text);

struct InstallServiceCommand {
  std::string request_path;
};
struct StartServiceCommand {
  std::string name;
  std::string data_dir;
  std::string version;
  std::optional<std::string> session_id;
};
struct StopServiceCommand {
  std::string name;
  std::uint32_t timeout_secs = 90;
};
struct StopApplicationCommand {
  std::string install_dir;
  std::string app_exe;
  std::optional<std::string> legacy_exe;
  std::uint32_t timeout_secs = 90;
};
struct ReceiptInitCommand {
  std::string data_dir;
  std::string version;
  std::optional<std::string> session_id;
};
struct ReceiptWriteCommand {
  std::string data_dir;
  InstallStage stage = InstallStage::bootstrap;
  StageOutcome outcome = StageOutcome::begin;
  std::int32_t exit_code = 0;
  std::optional<std::string> fallback_session;
};
struct OwnerSidCommand {};
struct RepairShortcutsCommand {
  std::string install_dir;
  std::string app_exe;
  std::optional<std::string> legacy_exe;
};
struct ExportDiagnosticsCommand {
  std::string data_dir;
  std::string output;
  std::string app_id;
  std::string brand;
  std::string version;
  std::string channel = "unknown";
  std::string build = "unknown";
  std::optional<std::string> session_id;
};

using HelperCommand =
    std::variant<InstallServiceCommand, StartServiceCommand, StopServiceCommand, StopApplicationCommand,
                 ReceiptInitCommand, ReceiptWriteCommand, OwnerSidCommand, RepairShortcutsCommand,
                 ExportDiagnosticsCommand>;

// The arguments after the program name; failures carry exit code 2.
HelperResult<HelperCommand> parse_command_line(const std::vector<std::string>& args);

}  // namespace vx::helper
