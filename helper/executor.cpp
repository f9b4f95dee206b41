#include "helper/executor.h"

#include <ostream>

#include "common/utf8.h"
#include "helper/application.h"
#include "helper/diagnostics_export.h"
#include "helper/install.h"
#include "helper/owner.h"
#include "helper/receipt.h"
#include "helper/services.h"

namespace vx::helper {

namespace {

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace

HelperStatus run_command(const HelperContext& ctx, const HelperCommand& command) {
  return std::visit(
      Overloaded{
          [&](const InstallServiceCommand& c) { return install_service(ctx, c.request_path); },
          [&](const StartServiceCommand& c) { return start_service_command(ctx, c); },
          [&](const StopServiceCommand& c) { return stop_service(ctx, c.name, c.timeout_secs); },
          [&](const StopApplicationCommand& c) {
            return stop_application(c.install_dir, c.app_exe, c.legacy_exe, c.timeout_secs);
          },
          [&](const ReceiptInitCommand& c) -> HelperStatus {
            VX_HELPER_ASSIGN_OR_RETURN(std::string session, init_receipt(c.data_dir, c.version, c.session_id));
            *ctx.out << session << "\n";
            return helper_ok();
          },
          [&](const ReceiptWriteCommand& c) -> HelperStatus {
            VX_HELPER_ASSIGN_OR_RETURN(bool written,
                                       write_receipt(c.data_dir, c.stage, c.outcome, c.exit_code, c.fallback_session));
            if (written) (void)append_timeline_event(c.data_dir, c.stage, c.outcome, c.exit_code, 0, std::nullopt, nullptr);
            return helper_ok();
          },
          [&](const OwnerSidCommand&) { return print_owner_sid(*ctx.out); },
          [&](const RepairShortcutsCommand& c) { return repair_shortcuts(ctx, c.install_dir, c.app_exe, c.legacy_exe); },
          [&](const ExportDiagnosticsCommand& c) {
            return export_install_diagnostics(ctx.registry, c,
                                              read_process_failure_text(ctx.registry, c.brand, c.data_dir));
          },
      },
      command);
}

int helper_main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  for (const auto& arg : args) {
    if (!is_valid_utf8(arg)) {
      err << "arguments must be valid Unicode\n";
      err.flush();
      return 2;
    }
  }
  auto command = parse_command_line(args);
  if (!command.ok()) {
    err << command.error().message << "\n";
    err.flush();
    return static_cast<int>(command.error().exit_code);
  }
  auto ctx = context_from_environment(out, err);
  if (!ctx.ok()) {
    err << ctx.error().message << "\n";
    return static_cast<int>(ctx.error().exit_code);
  }
  auto result = run_command(ctx.value(), command.value());
  out.flush();
  if (!result.ok()) {
    err << result.error().message << "\n";
    err.flush();
    return static_cast<int>(result.error().exit_code);
  }
  return 0;
}

}  // namespace vx::helper
